// The broker's batched datagram calls and its relay threads' priority, whose system calls differ
// between macOS and Linux (socket_batch_macos.cpp, socket_batch_linux.cpp).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <span>

#include "internal/ipv6packet/broker_internal.h"

namespace nimbrel::ipv6packet {

// Sends the first of `datagrams` (and, where the platform allows, more of them in the same call) to
// `to`, or to the socket's connected peer when `to` is null; returns how many were sent (at least
// one), or -1 with errno for the first.
int sendDatagrams(int fd, const sockaddr_un* to, socklen_t len, std::span<const std::span<const uint8_t>> datagrams);

// Receives the datagrams queued (at least one, at most buffers.size(), with out.size() ==
// buffers.size()); returns how many, or -1 with errno. Where a shutdown() of the socket ends a wait in
// it (Linux), it waits for the first datagram, so an idle relay sleeps in one call; elsewhere it fails
// at once with EAGAIN when nothing is queued and the caller polls.
int receiveDatagrams(int fd, std::span<const std::span<uint8_t>> buffers, std::span<datagramSocket::received> out);

// Whether the calling thread's priority could be raised (errno says why not).
bool raiseRelayPriority();

}  // namespace nimbrel::ipv6packet
