/*
 * Writes an nginx configuration into a temporary folder, runs nginx on it as a direct child and
 * answers questions about the traffic from its log files. The constructor returns once the port
 * accepts connections or its attempts are used up, so started() has to be checked before use. The
 * counting methods read a log from its beginning on each call and depend on the log formats set in
 * the configuration. A separate helper has a shell script make certificates for the TLS cases.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nimbrel::test {
namespace {

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

int run(const std::string& command) { return system(command.c_str()); }

}  // namespace

NginxServer::NginxServer(const Options& options) : https(options.tls) {
  // Another process can take the port between choosing it and nginx binding it, so each of the up
  // to five attempts picks a port and writes the configuration anew.
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    listenPort = freeLoopbackPort();
    std::string root = folder.path();
    std::ofstream config(root + "/nginx.conf");
    if (geteuid() == 0) config << "user root;\n";
    // Without daemon and master process, the forked child is itself the server, so its pid is the
    // one to wait for and to signal. The order of fields in the log formats is what the parsing
    // below relies on: status, bytes and request in access.log, connection and range in
    // ranges.log.
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << root << "/nginx.pid;\n"
           << "error_log " << root << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  log_format nimbrel '$status $body_bytes_sent $request';\n"
           << "  access_log " << root << "/access.log nimbrel;\n"
           << "  log_format nimbrel_ranges '$connection $http_range';\n"
           << "  access_log " << root << "/ranges.log nimbrel_ranges;\n"
           << "  client_body_temp_path " << root << "/body;\n"
           << "  proxy_temp_path " << root << "/proxy;\n"
           << "  fastcgi_temp_path " << root << "/fastcgi;\n"
           << "  uwsgi_temp_path " << root << "/uwsgi;\n"
           << "  scgi_temp_path " << root << "/scgi;\n"
           << "  types { application/octet-stream bin; }\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  keepalive_requests 100000;\n"
           << options.extraHttp << "\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << listenPort << (options.tls ? " ssl" : "") << ";\n"
           << "    server_name localhost;\n";
    if (options.tls) {
      config << "    ssl_certificate " << options.certificateFile << ";\n"
             << "    ssl_certificate_key " << options.keyFile << ";\n";
    }
    config << "    root " << options.root << ";\n"
           << options.extraLocations << "\n"
           << "  }\n}\n";
    // Closing flushes the text to disk before nginx reads it.
    config.close();

    pid_t child = fork();
    if (child == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", root.c_str(), "-c", (root + "/nginx.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // 500 rounds of 10 ms allow about five seconds. pid is set only when the port answers, so a
    // negative pid afterwards means that this attempt failed.
    for (int i = 0; i < 500; ++i) {
      if (canConnect(listenPort)) {
        pid = child;
        break;
      }
      int status;
      if (waitpid(child, &status, WNOHANG) == child) break;  // exited: port taken or bad config
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid < 0 && child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
}

NginxServer::~NginxServer() {
  if (pid > 0) {
    // SIGQUIT asks nginx to finish open requests first; after 200 rounds of 10 ms, about two
    // seconds, it is killed.
    kill(pid, SIGQUIT);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string NginxServer::url(const std::string& path) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(listenPort) + path;
}

// For "200 1048576 GET /a.bin HTTP/1.1" this adds 1048576. nginx logs a request when it ends, so a
// transfer still under way is not counted, and a log that cannot be opened gives 0.
uint64_t NginxServer::bytesServed() const {
  std::ifstream log(folder.path() + "/access.log");
  uint64_t total = 0;
  int status;
  uint64_t bytes;
  std::string rest;
  while (log >> status >> bytes && std::getline(log, rest)) total += bytes;
  return total;
}

uint64_t NginxServer::bytesServed(const std::string& text) const {
  std::ifstream log(folder.path() + "/access.log");
  uint64_t total = 0;
  int status;
  uint64_t bytes;
  std::string rest;
  while (log >> status >> bytes && std::getline(log, rest))
    if (rest.find(text) != std::string::npos) total += bytes;
  return total;
}

std::vector<NginxServer::LoggedRequest> NginxServer::loggedRequests() const {
  std::ifstream log(folder.path() + "/ranges.log");
  std::vector<LoggedRequest> requests;
  LoggedRequest request;
  while (log >> request.connection && std::getline(log, request.range)) {
    // getline keeps the space after the connection number, so "7 bytes=0-99" first gives "
    // bytes=0-99". nginx writes "-" for a missing header, which becomes an empty range.
    request.range.erase(0, request.range.find_first_not_of(' '));
    if (request.range == "-") request.range.clear();
    requests.push_back(request);
  }
  return requests;
}

int NginxServer::requestCount() const {
  std::ifstream log(folder.path() + "/access.log");
  int count = 0;
  std::string line;
  while (std::getline(log, line)) ++count;
  return count;
}

int NginxServer::requestCount(const std::string& text) const {
  std::ifstream log(folder.path() + "/access.log");
  int count = 0;
  std::string line;
  while (std::getline(log, line)) count += line.find(text) != std::string::npos;
  return count;
}

int NginxServer::statusCount(int status) const {
  std::ifstream log(folder.path() + "/access.log");
  int count = 0;
  std::string line;
  // The trailing space and the match at the start of the line tie the number to the status field:
  // a 200 response of 206 bytes does not count as 206.
  std::string prefix = std::to_string(status) + " ";
  while (std::getline(log, line)) count += line.rfind(prefix, 0) == 0;
  return count;
}

std::string NginxServer::errorLog() const { return readFile(folder.path() + "/error.log"); }

TestCertificates::TestCertificates(const std::string& dir) {
  // The paths are filled in whether or not the script succeeds, so ok must be checked before they
  // are used. Their names have to match those passed to sign and openssl below.
  caFile = dir + "/ca.pem";
  certificateFile = dir + "/server.pem";
  keyFile = dir + "/server.key";
  wrongHostCertificateFile = dir + "/wrong.pem";
  wrongHostKeyFile = dir + "/wrong.key";
  untrustedCertificateFile = dir + "/untrusted.pem";
  untrustedKeyFile = dir + "/untrusted.key";
  std::ostringstream script;
  // With set -e the first failing command ends the script, so a missing certificate shows as a
  // non-zero status. sign takes a file name, a common name and the alternative names. The "wrong"
  // certificate comes from the same CA, so only a host name check can refuse it; the "untrusted"
  // one names the right host, so only a check of its issuer can.
  script << "set -e; cd '" << dir << "';"
         << "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Nimbrel Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
         << "sign() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj \"/CN=$2\";"
            " printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' \"$3\" > $1.ext;"
            " openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext; };"
         << "sign server localhost 'IP:127.0.0.1,DNS:localhost';"
         << "sign wrong other.example 'DNS:other.example';"
         << "openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 2 -subj '/CN=localhost' "
            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost;";
  std::string scriptPath = dir + "/make-certs.sh";
  std::ofstream(scriptPath) << script.str() << "\n";
  ok = run("bash '" + scriptPath + "' >/dev/null 2>&1") == 0;
}

}  // namespace nimbrel::test
