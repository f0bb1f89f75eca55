#pragma once
// The role of a test's or a benchmark's own peer on loopback: the program bounds its waits
// itself, and a bound on the stream would keep its context busy while the stream lives.
// The product makes every stream with one of the roles of remote/net/stream.hpp.

#include "remote/net/stream.hpp"

namespace tavo::test {

constexpr remote::net::StreamRole test_peer_role() { return remote::net::StreamRole::custom("test peer", {}); }

}  // namespace tavo::test
