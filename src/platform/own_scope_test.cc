#include "platform/own_scope.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(OwnScope, ServiceUnitOfCgroup) {
  struct Case {
    const char* text;
    const char* unit;
  } cases[] = {
      {"0::/system.slice/Quillstream.service\n", "Quillstream.service"},
      // A delegated service's own sub-groups still belong to it.
      {"0::/system.slice/Quillstream.service/payload\n", "Quillstream.service"},
      // A user's service manager and the services it runs.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/agent.service\n",
       "agent.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", ""},
      // A login session, a scope of our own, the root of a container, no systemd hierarchy.
      {"0::/user.slice/user-1000.slice/session-4.scope\n", ""},
      {"0::/system.slice/platform-tarvex-4242.scope\n", ""},
      {"0::/\n", ""},
      {"", ""},
      {"garbage without colons\n", ""},
      // cgroup v1 and hybrid: systemd's named hierarchy decides, whatever the others say.
      {"12:pids:/system.slice/other.service\n1:name=systemd:/system.slice/Quillstream.service\n",
       "Quillstream.service"},
      {"1:name=systemd:/system.slice/run-u7.scope\n0::/system.slice/Quillstream.service\n", ""},
      {"4:memory:/system.slice/Quillstream.service\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceUnitOfCgroup(c.text), c.unit) << c.text;
  }
}

}  // namespace
}  // namespace tarvex::platform
