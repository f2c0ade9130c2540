/*
 * Exercises the socket helpers over real loopback sockets, on ports the system picks. One test
 * sends datagrams from an unbound socket to a bound one; the other probes a listener before and
 * after it closes. The 5000 ms waits are limits, not delays.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

using std::chrono::milliseconds;

TEST(SocketTest, UdpDatagramsArriveWholeAtTheBoundPort) {
  auto receiver = UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  const int port = receiver->LocalPort();
  ASSERT_GT(port, 0);
  // Nothing has been sent yet, so a zero wait must succeed without a value.
  auto nothing = receiver->Receive(milliseconds(0));
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  auto sender = UdpSocket::Open();
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(sender->LocalPort(), 0);
  // 9000 bytes exceed a usual 1500-byte Ethernet frame, yet must arrive in one Receive.
  for (std::string datagram : {std::string("segment one"), std::string(9000, 'x')}) {
    ASSERT_FALSE(sender->SendTo("127.0.0.1", port, datagram));
    auto got = receiver->Receive(milliseconds(5000));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, datagram);
  }
  // Without a descriptor Receive reports an error rather than an empty result.
  UdpSocket unbound;
  EXPECT_TRUE(unbound.Receive(milliseconds(0)).error());
}

TEST(SocketTest, AListenerIsConnectableUntilClosed) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const int port = listener->Port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(TcpConnects("127.0.0.1", port, milliseconds(5000)));
  // The port is taken: a second listener on it fails and names the address.
  auto second = TcpListener::Listen("127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      second.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << second.error().message();
  listener->Close();
  EXPECT_FALSE(TcpConnects("127.0.0.1", port, milliseconds(5000)));

  auto free = FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(free.ok());
  // FreeTcpPort has closed its own listener by now, so the connection is refused.
  EXPECT_FALSE(TcpConnects("127.0.0.1", *free, milliseconds(5000)));
}

}  // namespace
}  // namespace tarvex::platform
