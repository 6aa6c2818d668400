#include "service/scheduler/process_state.h"

namespace brelloc::app {

ProcessState& GetProcessState() {
    static ProcessState* state = new ProcessState;  // read by threads that may outlive main
    return *state;
}

}  // namespace brelloc::app
