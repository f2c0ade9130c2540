/*
 * Finds an installed tinyproxy, writes its configuration and runs it as a child process, trying up
 * to five times with a newly chosen port. A port that was free when asked for can be taken before
 * the child binds it, hence the loop. The proxy is returned only once a connection to it succeeds.
 */
#include <fstream>

#include "platform/socket.h"
#include "testing/loopback_server.h"

namespace tarvex::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const fs::path& dir,
                                                          const std::string& user,
                                                          const std::string& password) {
  const char* candidates[] = {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"};
  std::string program;
  for (const char* c : candidates) {
    // Without a break the later path wins when both exist.
    if (fs::exists(c)) program = c;
  }
  if (program.empty()) return Error("tinyproxy is not installed");
  fs::create_directories(dir);
  std::unique_ptr<ForwardProxy> proxy(new ForwardProxy());
  proxy->log_ = dir / "tinyproxy.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = platform::FreeTcpPort("127.0.0.1");
    if (!port.ok()) return port.error();
    fs::path conf = dir / "tinyproxy.conf";
    {
      // The enclosing block closes the file, and so flushes it, before the child reads it.
      std::ofstream out(conf, std::ios::trunc);
      out << "Port " << *port << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 60\n"
          << "MaxClients 50\n"
          << "LogFile \"" << proxy->log_.string() << "\"\n"
          << "LogLevel Info\n"
          << "DisableViaHeader Yes\n";
      if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    }
    platform::SpawnOptions options;
    options.program = program;
    // -d keeps tinyproxy in the foreground, so the child we hold is the proxy itself.
    options.args = {"-d", "-c", conf.string()};
    auto child = platform::ChildProcess::Start(std::move(options));
    if (!child.ok()) return child.error();
    for (int i = 0; i < 200; ++i) {
      if (platform::TcpConnects("127.0.0.1", *port, std::chrono::milliseconds(50))) {
        proxy->child_ = std::move(*child);
        proxy->port_ = *port;
        return proxy;
      }
      // This wait is also the pause between connection attempts.
      auto state = (*child)->Wait(std::chrono::milliseconds(25));
      if (state.ok() && state->has_value()) break;  // exited: the port was taken, try another
    }
    (void)(*child)->Kill();
    (void)(*child)->Wait();
  }
  return Error("tinyproxy did not start: " + proxy->LogText());
}

}  // namespace tarvex::testing
