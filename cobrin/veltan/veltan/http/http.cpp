#include "veltan/http/http.h"

namespace Veltan {
namespace HTTP {

const std::string GET = "GET";
const std::string HEAD = "HEAD";
const std::string POST = "POST";
const std::string PUT = "PUT";
const std::string DELETE = "DELETE";
const std::string CONNECT = "CONNECT";
const std::string OPTIONS = "OPTIONS";
const std::string TRACE = "TRACE";

}  // namespace HTTP
}  // namespace Veltan
