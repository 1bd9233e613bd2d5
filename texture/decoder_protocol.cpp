#include "decoder_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace decoding {

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendRequest(int control, const Request& request, int fd) {
  const size_t length = offsetof(Request, path) + std::strlen(request.path) + 1;
  iovec iov = {const_cast<Request*>(&request), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(space, 0, sizeof space);
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = sendmsg(control, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(length);
  }
}

ssize_t ReceiveRequest(int control, Request* request, int* fd) {
  *fd = -1;
  std::memset(request, 0, sizeof *request);
  iovec iov = {request, sizeof *request};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  request->path[sizeof request->path - 1] = '\0';
  return n;
}

bool SendReply(int control, std::int32_t value, const char* text, size_t textBytes) {
  Reply reply{};
  reply.value = value;
  reply.textBytes = static_cast<std::uint32_t>(std::min(textBytes, kMaxErrorLog));
  if (reply.textBytes > 0) std::memcpy(reply.text, text, reply.textBytes);
  const size_t length = offsetof(Reply, text) + reply.textBytes;
  for (;;) {
    const ssize_t n = send(control, &reply, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(length);
  }
}

}  // namespace decoding
