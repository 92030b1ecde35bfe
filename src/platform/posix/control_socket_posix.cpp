/*
 * Carries one text request between two processes of the same user over a Unix stream socket. The
 * server probes the path, binds it and listens without blocking; ServePending then takes each
 * waiting connection in turn, checks its user, reads a line, sends back the handler's text and
 * closes. The client connects, checks the user likewise, sends its line and reads until the server
 * closes, so that close is what marks the end of a reply.
 */
#include "platform/posix/control_socket_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orbelune {

namespace {

constexpr size_t kMaxRequest = 8192;  // a "save" request carries a whole path
constexpr int kRequestTimeoutMs = 2000;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool FillAddress(const std::string& path, sockaddr_un* address, std::string* error) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // One byte stays free for the terminating zero: with Linux's 108-byte sun_path the longest path
  // that fits has 107 characters.
  if (path.size() >= sizeof(address->sun_path)) {
    *error = "control socket path too long: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The kernel records these credentials, so nothing the peer sends can alter them. A failed lookup
// counts as another user.
bool SameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// Connects to `path`; -1 with errno set when nobody answers.
int Connect(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(path, &address, error)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // close() may overwrite errno, and both callers decide by it whether the path is stale, absent
    // or failing.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One line, waiting at most kRequestTimeoutMs in all for it to arrive.
bool ReadRequest(int fd, std::string* line) {
  char buffer[256];
  while (line->size() < kMaxRequest) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kRequestTimeoutMs) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer that ends its stream without a newline still has its text accepted; one that sent
    // nothing is refused.
    if (n <= 0) return !line->empty();
    line->append(buffer, static_cast<size_t>(n));
    const size_t end = line->find('\n');
    if (end != std::string::npos) {
      // Whatever follows the newline is dropped: "save a\nb" yields "save a".
      line->resize(end);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ControlSocketPath(std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/orbelune.sock";
  const std::string dir = "/tmp/orbelune-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("cannot make " + dir);
    return "";
  }
  // Someone else's directory, or one others may write to, could hold a
  // socket that impersonates the running copy.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link to a directory is refused too. The mask
  // rejects any group or other permission: 0700 passes, 0750 leaves 050 and fails.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *error = dir + " is not a private directory of this user";
    return "";
  }
  return dir + "/orbelune.sock";
}

ControlServer::~ControlServer() {
  Close();
}

ControlServer::OpenResult ControlServer::Open(const std::string& path, std::string* error) {
  Close();
  sockaddr_un address{};
  if (!FillAddress(path, &address, error)) return OpenResult::kError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int existing = Connect(path, error);
    if (existing >= 0) {
      // The connection itself proves a live copy. Closed without a byte sent, it gives that copy's
      // ReadRequest an empty line, so its handler is not called.
      close(existing);
      return OpenResult::kInUse;
    }
    if (errno == ECONNREFUSED) unlink(path.c_str());  // left by a dead process

    // Non-blocking, so that the accept loop in ServePending ends with EAGAIN instead of stalling
    // the main loop.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      *error = Errno("socket");
      return OpenResult::kError;
    }
    // Private from its first moment: no window in which others could connect.
    const mode_t old = umask(0177);
    const int bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bindErrno = errno;
    // The mask belongs to the whole process, so it is restored at once, after errno has been
    // saved.
    umask(old);
    if (bound == 0 && listen(fd_, 8) == 0) {
      path_ = path;
      return OpenResult::kListening;
    }
    close(fd_);
    fd_ = -1;
    // Another copy bound it between our look and our bind: ask again.
    if (bound != 0 && bindErrno == EADDRINUSE) continue;
    errno = bindErrno;
    *error = Errno("cannot listen at " + path);
    return OpenResult::kError;
  }
  *error = "control socket " + path + " is busy";
  return OpenResult::kError;
}

void ControlServer::ServePending(const std::function<std::string(const std::string&)>& handler) {
  if (fd_ < 0) return;
  for (;;) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nothing more waits
    }
    std::string request;
    // The user is checked before any byte is read. A failed send is ignored: it costs only that
    // client its reply.
    if (SameUser(client) && ReadRequest(client, &request)) WriteAll(client, handler(request));
    close(client);
  }
}

void ControlServer::Close() {
  // Without this check, an object whose Open found another copy running could unlink a path it
  // does not own.
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(path_.c_str());
}

ClientResult SendControlRequest(const std::string& path, const std::string& request,
                                std::string* reply, std::string* error) {
  const int fd = Connect(path, error);
  if (fd < 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return ClientResult::kNoServer;
    *error = Errno("cannot reach the running copy at " + path);
    return ClientResult::kError;
  }
  if (!SameUser(fd)) {
    close(fd);
    *error = path + " is served by another user";
    return ClientResult::kError;
  }
  if (!WriteAll(fd, request + "\n")) {
    *error = Errno("cannot send the request");
    close(fd);
    return ClientResult::kError;
  }
  // Ends only the sending direction; the reply still comes in on the same socket.
  shutdown(fd, SHUT_WR);
  reply->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ClientResult::kAnswered;
}

}  // namespace orbelune
