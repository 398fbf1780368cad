// Load driver that plays the road of a large job against the real forked
// report server and, in the same run, against a naive reference server
// (bench/naive_xmlrpc_server.py: Python's standard xmlrpc.server over HTTP/1.1
// keep-alive, storing each request in dicts, no checks).
//
//   bench_road [--sizes 1000,10000,100000] [--server PATH] [--reference PATH]
//              [--only relvo|reference]
//
// The job: a launcher client opens the test suite and its batch run, one
// script client registers under it and opens one test script, and then
// reports N testcases into that test script, each with the same 27 requests:
//
//   start_testcase        tcid "tc<i>", a log file path
//   3 times:
//     start_stanza        sectionid "sec1", "sec2", "sec3", the log file path
//     3 times:
//       start_stride      id "s1", "s2", "s3", index, name, continue_, the log file path
//       stop_stride       result {value: passed, mode: auto}
//     stop_stanza         result {value: passed, mode: auto}
//   set_result            result {value: passed, mode: auto}
//   stop_testcase
//
// Every request is sent over one keep-alive connection and answered before
// the next is sent; the bodies are XML-RPC calls built once (only the tcid of
// start_testcase changes), so the driver costs little next to a server.
// Both servers run at once and each testcase is played on one and then on
// the other, so that a drift of the machine's speed weighs on both alike.
//
// For each server and size it prints:
//   - server CPU per request: utime + stime of the server process
//     (/proc/PID/stat) over the whole job, divided by 27 N;
//   - CPU per testcase in each tenth of the job (from /proc/PID/schedstat,
//     nanoseconds, when the kernel has it; else /proc/PID/stat): flat means
//     the cost of a testcase does not grow with the job, and last/first
//     gives the growth from the first tenth to the last;
//   - memory per testcase: growth of the server's VmRSS over the job / N;
//   - wall: the time its requests took, from sending to the answer;
// then the reference's figures divided by ours (above 1: we spend less), and
// our growth over the reference's: the reference keeps each request in a dict,
// so in a large job its growth is the machine's drift, and what is left is our
// own (in a small one the reference's first tenths still carry its warm-up).
// A fault answer or a broken connection ends the run with an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_stats.hpp"
#include "usage.hpp"

#ifndef RELVO_BENCH_SOURCE_DIR
#define RELVO_BENCH_SOURCE_DIR "bench"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kRequestsPerTestcase = 27;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ------------------------------------------------------------------ XML-RPC bodies

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

struct Member {
  std::string name;
  std::string value_xml;  // the <value> element
};

std::string text(const std::string& s) { return "<value><string>" + escape(s) + "</string></value>"; }
std::string boolean(bool b) { return std::string("<value><boolean>") + (b ? "1" : "0") + "</boolean></value>"; }
std::string structure(const std::vector<Member>& members) {
  std::string out = "<value><struct>";
  for (const Member& m : members) out += "<member><name>" + m.name + "</name>" + m.value_xml + "</member>";
  return out + "</struct></value>";
}

std::string call(const std::string& method, const std::vector<std::string>& params) {
  std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>" + method + "</methodName><params>";
  for (const std::string& p : params) out += "<param>" + p + "</param>";
  return out + "</params></methodCall>\n";
}

const std::string kHost = "roadhost";
const std::string kLauncher = "1000";
const std::string kScript = "1001";

// A request mapping naming its caller, as the client library sends it.
std::string who(const std::string& pid, std::vector<Member> members) {
  members.push_back({"clienthost", text(kHost)});
  members.push_back({"pid", text(pid)});
  return structure(members);
}

std::string passed() { return structure({{"value", text("passed")}, {"mode", text("auto")}}); }

struct Road {
  std::vector<std::string> setup;     // before the job
  std::string testcase_head;          // start_testcase up to the tcid
  std::string testcase_tail;          // start_testcase after the tcid
  std::vector<std::string> rest;      // the other 26 requests of a testcase
  std::vector<std::string> teardown;  // after the job

  std::string start_testcase(long i) const { return testcase_head + std::to_string(i) + testcase_tail; }
};

Road make_road(const std::string& logfile) {
  Road r;
  r.setup = {
      call("register_client", {text(kHost), text(kLauncher), text(""), text("")}),
      call("start_testsuite", {who(kLauncher, {{"name", text("roadjob")},
                                               {"submitter", text("bench")},
                                               {"user", text("bench")},
                                               {"archivefile", text("/tmp/roadjob.zip")}})}),
      call("start_batchrun", {who(kLauncher, {})}),
      call("register_client", {text(kHost), text(kScript), text(kHost), text(kLauncher)}),
      call("start_testscript", {who(kScript, {{"logfilepath", text(logfile)}, {"taskid", text("task1")}})}),
  };
  const std::string marker = "@TCID@";
  std::string tc = call("start_testcase", {who(kScript, {{"tcid", text("tc" + marker)}, {"logfilepath", text(logfile)}})});
  r.testcase_head = tc.substr(0, tc.find(marker));
  r.testcase_tail = tc.substr(tc.find(marker) + marker.size());
  for (int s = 1; s <= 3; ++s) {
    r.rest.push_back(call("start_stanza", {who(kScript, {{"sectionid", text("sec" + std::to_string(s))},
                                                         {"logfilepath", text(logfile)}})}));
    for (int t = 1; t <= 3; ++t) {
      r.rest.push_back(call("start_stride", {who(kScript, {{"id", text("s" + std::to_string(t))},
                                                           {"index", text(std::to_string(t - 1))},
                                                           {"name", text("step " + std::to_string(t))},
                                                           {"continue_", boolean(false)},
                                                           {"logfilepath", text(logfile)}})}));
      r.rest.push_back(call("stop_stride", {who(kScript, {{"result", passed()}})}));
    }
    r.rest.push_back(call("stop_stanza", {who(kScript, {{"result", passed()}})}));
  }
  r.rest.push_back(call("set_result", {who(kScript, {{"result", passed()}})}));
  r.rest.push_back(call("stop_testcase", {who(kScript, {})}));
  if (r.rest.size() + 1 != kRequestsPerTestcase) fail("the road is not 27 requests");
  r.teardown = {
      call("stop_testscript", {who(kScript, {})}),
      call("stop_batchrun", {who(kLauncher, {})}),
      call("stop_testsuite", {who(kLauncher, {})}),
  };
  return r;
}

// ------------------------------------------------------------------ the server process

struct ServerProcess {
  pid_t pid = -1;          // the process we started
  pid_t server_pid = -1;   // the process that serves (a forked child for ours)
  int port = 0;
  int stdin_fd = -1;

  ServerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
    pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 60000) <= 0) fail("server did not start: " + argv[0]);
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) fail("server did not start: " + argv[0]);
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (std::sscanf(line.c_str(), "PORT %d PID %d", &port, &server_pid) != 2) fail("unexpected start line: " + line);
  }

  ~ServerProcess() {
    if (stdin_fd >= 0) close(stdin_fd);  // both servers end when their standard input closes
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string proc(const char* file) const {
    std::ifstream in("/proc/" + std::to_string(server_pid) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // utime + stime, in seconds.
  double cpu_stat() const { return bench::process_cpu_seconds(server_pid); }
  // Time on a CPU, in seconds: schedstat's nanoseconds, else the stat ticks.
  double cpu_precise() const {
    std::string s = proc("schedstat");
    if (!s.empty()) return std::stod(s.substr(0, s.find(' '))) / 1e9;
    return cpu_stat();
  }
  // VmRSS in bytes.
  double rss() const {
    std::istringstream in(proc("status"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    fail("no VmRSS");
  }
};

// ------------------------------------------------------------------ one keep-alive connection

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one call and reads its answer; a fault ends the run.
  void call(const std::string& body) {
    request_.assign("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: ");
    request_ += std::to_string(body.size());
    request_ += "\r\n\r\n";
    request_ += body;
    for (std::size_t sent = 0; sent < request_.size();) {
      ssize_t n = send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) fail("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, head_end);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0)
      fail("answer: " + head);
    std::size_t length = content_length(head);
    while (buf_.size() < head_end + 4 + length) fill();
    std::string_view answer(buf_.data() + head_end + 4, length);
    if (answer.find("<fault>") != std::string_view::npos) fail("fault: " + std::string(answer.substr(0, 600)));
    buf_.erase(0, head_end + 4 + length);
  }

 private:
  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos) fail("answer without length: " + head);
    return std::stoul(lower.substr(at + 16));
  }
  void fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) fail("connection closed");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string request_;
  std::string buf_;
};

// ------------------------------------------------------------------ one job

struct Figures {
  double cpu_per_request_us = 0;
  std::vector<double> tenth_us_per_testcase;
  double rss_per_testcase = 0;  // bytes
  double wall_s = 0;
  double growth() const { return tenth_us_per_testcase.back() / tenth_us_per_testcase.front(); }
};

// Plays the job on every server at once, one testcase on each in turn, so
// that a drift of the machine's speed weighs on all of them alike.
std::vector<Figures> play(const std::vector<std::vector<std::string>>& argvs, const Road& road, long n) {
  struct Played {
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Connection> conn;
    Figures f;
    double rss0 = 0, cpu0 = 0, tenth_start = 0;
    std::chrono::steady_clock::duration wall{};
  };
  std::vector<Played> all(argvs.size());
  const std::string ping = call("test_connection", {});
  for (std::size_t s = 0; s < all.size(); ++s) {
    Played& p = all[s];
    p.server = std::make_unique<ServerProcess>(argvs[s]);
    p.conn = std::make_unique<Connection>(p.server->port);
    for (const std::string& b : road.setup) p.conn->call(b);
    for (int i = 0; i < 200; ++i) p.conn->call(ping);  // warm up: connection open, pages touched
  }
  for (Played& p : all) {
    p.rss0 = p.server->rss();
    p.cpu0 = p.server->cpu_stat();
    p.tenth_start = p.server->cpu_precise();
  }
  for (int tenth = 0; tenth < 10; ++tenth) {
    const long from = n * tenth / 10, to = n * (tenth + 1) / 10;
    for (long i = from; i < to; ++i) {
      const std::string start = road.start_testcase(i);
      for (Played& p : all) {
        const auto t0 = std::chrono::steady_clock::now();
        p.conn->call(start);
        for (const std::string& b : road.rest) p.conn->call(b);
        p.wall += std::chrono::steady_clock::now() - t0;
      }
    }
    for (Played& p : all) {
      const double now = p.server->cpu_precise();
      p.f.tenth_us_per_testcase.push_back((now - p.tenth_start) / static_cast<double>(to - from) * 1e6);
      p.tenth_start = now;
    }
  }
  std::vector<Figures> out;
  for (Played& p : all) {
    p.f.wall_s = std::chrono::duration<double>(p.wall).count();
    p.f.cpu_per_request_us = (p.server->cpu_stat() - p.cpu0) / static_cast<double>(n * kRequestsPerTestcase) * 1e6;
    p.f.rss_per_testcase = (p.server->rss() - p.rss0) / static_cast<double>(n);
    for (const std::string& b : road.teardown) p.conn->call(b);
    p.conn.reset();
    p.server.reset();
    out.push_back(p.f);
  }
  return out;
}

void print(const char* name, const Figures& f) {
  std::printf("  %-9s %9.1f us %10.2f KB ", name, f.cpu_per_request_us, f.rss_per_testcase / 1024.0);
  for (double t : f.tenth_us_per_testcase) std::printf(" %7.0f", t);
  std::printf("  %6.2f  %7.1f s\n", f.growth(), f.wall_s);
  std::fflush(stdout);
}

std::vector<long> parse_sizes(const std::string& s) {
  std::vector<long> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stol(item));
  return out;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: bench_road [--sizes N,N,...] [--server PATH] [--reference PATH] [--only relvo|reference]\n"
    "Plays a job of N testcases (27 requests each; sizes 1000,10000,100000 by default) against the\n"
    "forked report server (--server: conductor_host beside this program by default) and, in the same\n"
    "run, against a naive Python XML-RPC server (--reference); --only plays one of them. Prints for\n"
    "each the server CPU per request, the CPU per testcase in each tenth of the job, the memory per\n"
    "testcase and the wall time, and the reference's figures over ours.\n";

int main(int argc, char** argv) {
  if (bench::asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    const fs::path bin_dir = fs::canonical("/proc/self/exe").parent_path();
    std::string server = (bin_dir / "conductor_host").string();
    std::string reference = std::string(RELVO_BENCH_SOURCE_DIR) + "/naive_xmlrpc_server.py";
    std::vector<long> sizes = {1000, 10000, 100000};
    std::string only;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) fail(a + " needs a value");
        return argv[++i];
      };
      if (a == "--sizes") sizes = parse_sizes(next());
      else if (a == "--server") server = next();
      else if (a == "--reference") reference = next();
      else if (a == "--only") only = next();
      else fail("usage: bench_road [--sizes N,N,...] [--server PATH] [--reference PATH] [--only relvo|reference]");
    }

    char tmpl[] = "/tmp/relvo-road-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    const fs::path root = tmpl;
    // The clients' log file exists, as it does in a job; both servers measure it.
    const std::string logfile = (root / "roadjob" / "TaskLog.script").string();
    fs::create_directories(root / "roadjob");
    std::ofstream(logfile) << "";
    const Road road = make_road(logfile);

    std::printf("road: one keep-alive connection, %d requests a testcase (3 sections of 3 steps, results)\n",
                kRequestsPerTestcase);
    std::printf("  %-9s %12s %13s  %-63s %7s %9s\n", "server", "CPU/request", "RSS/testcase",
                "CPU per testcase (us) in each tenth of the job", "last/1st", "wall");
    for (long n : sizes) {
      std::printf("N = %ld\n", n);
      std::vector<std::vector<std::string>> argvs;
      std::vector<const char*> names;
      if (only.empty() || only == "relvo") {
        argvs.push_back({server, "--logsdir", (root / "logs").string(), "--logfile", "relvo.log"});
        names.push_back("relvo");
      }
      if (only.empty() || only == "reference") {
        argvs.push_back({"python3", reference});
        names.push_back("reference");
      }
      const std::vector<Figures> figures = play(argvs, road, n);
      for (std::size_t s = 0; s < figures.size(); ++s) print(names[s], figures[s]);
      if (figures.size() == 2)
        std::printf("  reference / relvo: CPU per request %.2fx, memory per testcase %.2fx;"
                    " relvo's last/1st over the reference's %.2f\n",
                    figures[1].cpu_per_request_us / figures[0].cpu_per_request_us,
                    figures[1].rss_per_testcase / figures[0].rss_per_testcase,
                    figures[0].growth() / figures[1].growth());
      std::fflush(stdout);
      fs::remove_all(root / "logs");
    }
    fs::remove_all(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_road: %s\n", e.what());
    return 1;
  }
  return 0;
}
