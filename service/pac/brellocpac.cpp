// The proxy auto-configuration helper: runs one script's FindProxyForURL for one address and
// prints the answer. It is started confined (platform/proxyscript.h: no network, an
// unprivileged user, bounded in time and memory) and does nothing that needs more: it reads its
// whole request from standard input and writes one line to standard output.
//
// Request: four lines (the address asked about, its host, the machine's address, the host's
// addresses separated by spaces, empty when it has none) and then the script up to the end.
// Answer: "OK <what FindProxyForURL returned>" or "ERROR <why>", exit status 0 or 1.
//
// The name look-ups of the script's functions answer from the request alone: the host asked
// about resolves to the addresses the caller found, an address resolves to itself, and every
// other name resolves to nothing, so a script learns and sends nothing through the network.
#include <duktape.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The limit is 4 MiB (4 x 1048576 = 4194304 bytes) and covers the four header lines and the script
// together. readRequest tests it after each block, so memory can exceed it by at most one 64 KiB
// buffer before the request is refused.
constexpr std::size_t kMaxRequestBytes = 4u << 20;

// The standard functions of proxy scripts, over the two native look-ups below.
const char* const kPacFunctions = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
  return host.length >= domain.length &&
         host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
  if (host === hostdom) return true;
  return host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function __pacAddress(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
  if (!m) return null;
  var n = 0;
  for (var i = 1; i <= 4; i++) {
    var b = parseInt(m[i], 10);
    if (b > 255) return null;
    n = n * 256 + b;
  }
  return n;
}
function isInNet(host, pattern, mask) {
  var address = __pacAddress(host);
  if (address === null) {
    var resolved = dnsResolve(host);
    if (resolved === null) return false;
    address = __pacAddress(resolved);
  }
  var p = __pacAddress(pattern), m = __pacAddress(mask);
  if (address === null || p === null || m === null) return false;
  return ((address & m) >>> 0) === ((p & m) >>> 0);
}
function shExpMatch(text, pattern) {
  var expression = '^';
  pattern = String(pattern);
  for (var i = 0; i < pattern.length; i++) {
    var c = pattern.charAt(i);
    if (c === '*') expression += '.*';
    else if (c === '?') expression += '.';
    else if ('\\^$.|+()[]{}/'.indexOf(c) >= 0) expression += '\\' + c;
    else expression += c;
  }
  return new RegExp(expression + '$').test(String(text));
}
function __pacArguments(list) {
  var args = Array.prototype.slice.call(list);
  var gmt = args.length > 0 && String(args[args.length - 1]).toUpperCase() === 'GMT';
  if (gmt) args.pop();
  return { args: args, now: new Date(), gmt: gmt };
}
function __pacInRange(value, start, end) {
  return start <= end ? start <= value && value <= end : value >= start || value <= end;
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                   'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function weekdayRange() {
  var a = __pacArguments(arguments);
  var today = a.gmt ? a.now.getUTCDay() : a.now.getDay();
  var first = __pacDays.indexOf(String(a.args[0]).toUpperCase());
  var last = a.args.length > 1 ? __pacDays.indexOf(String(a.args[1]).toUpperCase()) : first;
  if (first < 0 || last < 0) return false;
  return __pacInRange(today, first, last);
}
function dateRange() {
  var a = __pacArguments(arguments);
  var d = a.now;
  var current = { d: a.gmt ? d.getUTCDate() : d.getDate(),
                  m: a.gmt ? d.getUTCMonth() : d.getMonth(),
                  y: a.gmt ? d.getUTCFullYear() : d.getFullYear() };
  var fields = [];
  for (var i = 0; i < a.args.length; i++) {
    var v = a.args[i];
    if (typeof v === 'string') {
      var month = __pacMonths.indexOf(v.toUpperCase());
      if (month < 0) return false;
      fields.push({ k: 'm', v: month });
    } else if (typeof v === 'number' && v > 31) {
      fields.push({ k: 'y', v: v });
    } else if (typeof v === 'number' && v >= 1) {
      fields.push({ k: 'd', v: v });
    } else {
      return false;
    }
  }
  if (fields.length === 1) return current[fields[0].k] === fields[0].v;
  if (fields.length === 0 || fields.length % 2 !== 0) return false;
  var half = fields.length / 2;
  function key(list, fill) {
    var y = 0, m = 0, day = 0;
    for (var j = 0; j < list.length; j++) {
      if (list[j].k === 'y') y = list[j].v;
      if (list[j].k === 'm') m = list[j].v + 1;
      if (list[j].k === 'd') day = list[j].v;
    }
    return y * 10000 + m * 100 + day;
  }
  var kinds = [];
  for (var k = 0; k < half; k++) {
    if (fields[k].k !== fields[half + k].k) return false;
    kinds.push({ k: fields[k].k, v: current[fields[k].k] });
  }
  return __pacInRange(key(kinds), key(fields.slice(0, half)), key(fields.slice(half)));
}
function timeRange() {
  var a = __pacArguments(arguments);
  var n = a.args.length;
  var d = a.now;
  var h = a.gmt ? d.getUTCHours() : d.getHours();
  var m = a.gmt ? d.getUTCMinutes() : d.getMinutes();
  var s = a.gmt ? d.getUTCSeconds() : d.getSeconds();
  var now = h * 3600 + m * 60 + s;
  var v = a.args.map(Number);
  if (n === 1) return h === v[0];
  if (n === 2) return v[0] <= v[1] ? v[0] <= h && h < v[1] : h >= v[0] || h < v[1];
  if (n === 4) return __pacInRange(now, v[0] * 3600 + v[1] * 60, v[2] * 3600 + v[3] * 60 + 59);
  if (n === 6)
    return __pacInRange(now, v[0] * 3600 + v[1] * 60 + v[2], v[3] * 3600 + v[4] * 60 + v[5]);
  return false;
}
)JS";

struct Request {
    std::string url;
    std::string host;
    std::string myAddress;
    // Kept in the order of the request line, because dnsResolve hands out the first IPv4 entry.
    // Entries are not checked when read, so other forms of address can be in here.
    std::vector<std::string> hostAddresses;
    std::string script;
};

// Global because the native functions get nothing but the Duktape context from the engine. main
// fills it before any script runs, and afterwards it is only read.
Request g_request;

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale. Host names are compared through it on both sides.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool isIpv4Literal(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t digits = 0;
        int value = 0;
        // Stopping after three digits keeps value at 999 or less, so it cannot overflow on long
        // input. In "1234.1.1.1" the loop leaves the 4 unread, and the test for a dot below then
        // rejects it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        ++parts;
        if (i < text.size()) {
            // More text after a part must begin with a dot, and nothing may follow the fourth
            // part: "1.2.3.4.5" is refused at the dot after the 4.
            if (text[i] != '.' || parts == 4) {
                return false;
            }
            ++i;
            // A dot at the very end would otherwise just end the loop.
            if (i == text.size()) {
                return false;
            }
        }
    }
    return parts == 4;
}

// Called from script code and from isInNet and isResolvable in the prelude. It follows the Duktape
// convention: the result is left on the stack top and the return value 1 says that there is one.
duk_ret_t dnsResolve(duk_context* ctx) {
    std::string host = duk_safe_to_string(ctx, 0);
    if (isIpv4Literal(host)) {
        duk_push_string(ctx, host.c_str());
        return 1;
    }
    // Both sides are folded, so a script that changed the case of the host still gets its
    // addresses.
    if (lowered(host) == lowered(g_request.host)) {
        for (const std::string& address : g_request.hostAddresses) {
            if (isIpv4Literal(address)) {
                duk_push_string(ctx, address.c_str());
                return 1;
            }
        }
    }
    // Must be null and not an empty string: isResolvable and isInNet compare the result with null
    // to recognise an unknown name.
    duk_push_null(ctx);
    return 1;
}

duk_ret_t myIpAddress(duk_context* ctx) {
    // The script gets a string in any case; an empty third request line becomes the loopback
    // address.
    duk_push_string(ctx, g_request.myAddress.empty() ? "127.0.0.1" : g_request.myAddress.c_str());
    return 1;
}

// Reads up to the end of input before it parses, so the caller has to close its end of the stream
// for the helper to go on. On false, error holds the reason and request may be partly filled.
bool readRequest(Request& request, std::string& error) {
    std::string input;
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) {
        input.append(buffer, n);
        if (input.size() > kMaxRequestBytes) {
            error = "the request is too large";
            return false;
        }
    }
    // The order matches the request lines. The null in the fourth place marks the address list,
    // which is split instead of stored whole.
    std::string* lines[] = {&request.url, &request.host, &request.myAddress, nullptr};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // Each of the four lines needs its newline, even an empty one; without it the start of the
        // script could not be told apart from a header.
        std::size_t end = input.find('\n', pos);
        if (end == std::string::npos) {
            error = "the request is incomplete";
            return false;
        }
        std::string line = input.substr(pos, end - pos);
        if (lines[i] != nullptr) {
            *lines[i] = line;
        } else {
            for (std::size_t at = 0; at < line.size();) {
                std::size_t space = line.find(' ', at);
                if (space == std::string::npos) {
                    space = line.size();
                }
                if (space > at) {
                    request.hostAddresses.push_back(line.substr(at, space - at));
                }
                at = space + 1;
            }
        }
        pos = end + 1;
    }
    // Here pos is just past the fourth newline, so newlines inside the script are kept. If nothing
    // follows, the script is empty and main later reports that FindProxyForURL is missing.
    request.script = input.substr(pos);
    return true;
}

// The error of a failed call on the stack top, on one line.
std::string errorText(duk_context* ctx) {
    // The safe form also copes with thrown values whose own conversion to text throws. It replaces
    // the value on the stack by its text, and the copy stays valid whatever happens to the stack
    // later.
    std::string text = duk_safe_to_string(ctx, -1);
    // Messages can hold line breaks, and the reader expects a single line.
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// Returns the exit status, so main can print and leave in one statement. Call it once per run,
// since a second call would print a second line.
int answer(const std::string& status, const std::string& text) {
    std::printf("%s %s\n", status.c_str(), text.c_str());
    std::fflush(stdout);
    return status == "OK" ? 0 : 1;
}

// Duktape calls this when it cannot go on, and the handler must not return to it. _Exit ends the
// process at once without running destructors or exit handlers, which is why answer has to flush
// the output first.
void fatal(void*, const char* message) {
    answer("ERROR", std::string("script engine: ") + (message != nullptr ? message : "fatal"));
    std::_Exit(1);
}

}  // namespace

int main() {
    std::string error;
    if (!readRequest(g_request, error)) {
        return answer("ERROR", error);
    }
    duk_context* ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, &fatal);
    if (ctx == nullptr) {
        return answer("ERROR", "the script engine did not start");
    }
    // The count 1 makes Duktape fill a missing argument with undefined and drop extra ones, so
    // index 0 is valid in dnsResolve however the script calls it.
    duk_push_c_function(ctx, &dnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, &myIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    // Run before the proxy script, so its functions exist when the script's top-level code calls
    // them, and a script that defines one of the same names replaces it.
    if (duk_peval_string(ctx, kPacFunctions) != 0) {
        return answer("ERROR", "the standard functions: " + errorText(ctx));
    }
    duk_pop(ctx);
    // Pushed with its length, so a zero byte in the script does not cut it short.
    duk_push_lstring(ctx, g_request.script.data(), g_request.script.size());
    duk_push_string(ctx, "proxy script");
    // Compiling takes the source and the file name off the stack and leaves a function, which the
    // call then runs to define the script's globals. The call is skipped if compiling failed;
    // either way the error is on the stack top for errorText.
    if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0) {
        return answer("ERROR", "the script: " + errorText(ctx));
    }
    duk_pop(ctx);
    // Stays on the stack as the function to call; the two arguments have to be pushed above it,
    // address first and host second.
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        return answer("ERROR", "the script defines no function FindProxyForURL");
    }
    duk_push_string(ctx, g_request.url.c_str());
    duk_push_string(ctx, g_request.host.c_str());
    if (duk_pcall(ctx, 2) != 0) {
        return answer("ERROR", "FindProxyForURL: " + errorText(ctx));
    }
    // The result is not converted: null, undefined or a number is reported as an error instead of
    // reaching the caller as text such as "undefined".
    if (!duk_is_string(ctx, -1)) {
        return answer("ERROR", "FindProxyForURL returned no text");
    }
    std::string result = duk_get_string(ctx, -1);
    // A line break in the result would let a script add lines to the one-line answer.
    if (result.find_first_of("\r\n") != std::string::npos) {
        return answer("ERROR", "FindProxyForURL returned more than one line");
    }
    return answer("OK", result);
}
