// The per-user control socket through which a second `orbelune` talks to the
// running one: one request line in, one reply out, then the connection
// closes. Only the same user may talk to it (the socket is private and each
// peer's credentials are checked).
//
// Threads: the server is served on the main thread only (its fd joins the
// main loop's poll); the client runs in the second process.
#pragma once

#include <functional>
#include <string>

namespace orbelune {

// $XDG_RUNTIME_DIR/orbelune.sock, else /tmp/orbelune-<uid>/orbelune.sock in a
// private directory made on demand. Empty (with *error set) when no safe
// place exists, e.g. a directory of that name owned by someone else.
std::string ControlSocketPath(std::string* error);

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  enum class OpenResult { kListening, kInUse, kError };
  // kInUse: a live copy answers at `path`. A socket file that nobody answers
  // (left by a dead process) is replaced.
  OpenResult Open(const std::string& path, std::string* error);
  // The listening fd for poll(); -1 when not open.
  int Fd() const { return fd_; }
  // Serves every connection that is waiting: reads its request line, answers
  // handler(request). Peers of another user are closed unanswered.
  void ServePending(const std::function<std::string(const std::string&)>& handler);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

enum class ClientResult { kAnswered, kNoServer, kError };
// Sends one request and waits for the whole reply, however long the running
// copy takes (a defragmentation may take a while). kNoServer: nothing
// listens at `path`.
ClientResult SendControlRequest(const std::string& path, const std::string& request,
                                std::string* reply, std::string* error);

}  // namespace orbelune
