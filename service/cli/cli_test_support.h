// What the command-line tests share: a settings root, a service pipe server with handlers of
// the test's choosing, and a command run through Dispatch with string streams.
#pragma once

#include <gtest/gtest.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/cli/command_line.h"
#include "service/cli/service_link.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/settings_testing.h"

namespace brelloc::cli {

// What reached the service, by name; tests wait for an entry instead of sleeping.
class Received {
public:
    void Note(const std::string& what, const std::string& value) {
        std::lock_guard lock(m_mutex);
        m_seen[what] = value;
        m_changed.notify_all();
    }
    // Takes the value, or "<nothing>" when it did not come within a generous guard.
    std::string WaitFor(const std::string& what) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_seen.count(what) != 0; });
        auto found = m_seen.find(what);
        if (found == m_seen.end()) {
            return "<nothing>";
        }
        std::string value = found->second;
        m_seen.erase(found);
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_seen;
};

class RecordingJob : public pipe::JobThread {
public:
    RecordingJob(pipe::JobKind kind, pipe::JobToken& token, Received& received)
        : JobThread("job", token), m_kind(kind), m_received(received) {}

protected:
    void Body() override { m_received.Note("job", std::to_string(static_cast<int>(m_kind))); }

private:
    pipe::JobKind m_kind;
    Received& m_received;
};

struct Outcome {
    int result;
    std::string out;
    std::string err;
};

class CliTestRoot : public SettingsTestRoot {
protected:
    wxInitializer toolkit;  // pipe threads are the toolkit's threads
    // Without `jobs` every job records its start in `received`.
    void StartServiceWith(std::shared_ptr<pipe::PipeRequestHandlers> handlers,
                          pipe::JobFactory jobs = {}) {
        if (!jobs) {
            jobs = [this](pipe::JobKind kind,
                          pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
                return std::make_unique<RecordingJob>(kind, token, received);
            };
        }
        server = std::make_unique<pipe::PipeServerThread>(
            pipe::ServicePipeName(), std::move(handlers),
            std::make_shared<pipe::JobControls>(std::move(jobs)));
        server->Run();
        ASSERT_TRUE(server->Manager().WaitReady());
    }
    void TearDown() override {
        server.reset();
        SetConnectLimitForTesting(std::chrono::milliseconds(0));
        SettingsTestRoot::TearDown();
    }
    // Ends the service, if any: commands from here on reach none, so their wait for the pipe is
    // cut short instead of waited out.
    void StopService() {
        server.reset();
        SetConnectLimitForTesting(std::chrono::milliseconds(200));
    }

    Outcome Command(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), "brellocsvc");
        std::istringstream in(input);
        std::ostringstream out, err;
        CliIo io{in, -1, out, err};
        const int result = Dispatch(words, io);
        return {result, out.str(), err.str()};
    }

    Received received;
    std::unique_ptr<pipe::PipeServerThread> server;
};

}  // namespace brelloc::cli
