// A small SMTP receiver on loopback for tests: answers EHLO/HELO, MAIL FROM,
// RCPT TO, DATA, RSET, NOOP and QUIT on 127.0.0.1 at a port of its own, and
// keeps every message it accepted. Recipients named in refuse() get 550.
// One connection at a time on a thread of its own; safe across threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gvtest {

// Addresses stand without their angle brackets, so MAIL FROM:<> leaves from empty.
struct SmtpMessage {
  std::string from;
  std::vector<std::string> recipients;
  std::string data;  // the message text, CR LF line ends, dot-stuffing undone
};

// The constructor binds and starts the thread, Serve() accepts, and Session() talks to one client
// until it quits, hangs up or stop_ is seen. Tests and that thread share refused_ and messages_,
// both under mu_.
class SmtpReceiver {
 public:
  SmtpReceiver() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads back which
    // one. Clients may connect once listen succeeds; they queue until Serve() accepts them.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(listen_);
      throw std::runtime_error("bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when the members declared after thread_ are built too,
    // since Serve() uses them.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread polls listen_ until it sees stop_, so the socket is closed only
  // after the join.
  ~SmtpReceiver() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  SmtpReceiver(const SmtpReceiver&) = delete;
  SmtpReceiver& operator=(const SmtpReceiver&) = delete;

  int port() const { return port_; }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

  void refuse(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.insert(address);
  }
  std::vector<SmtpMessage> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  // Takes the text from the first open to the last close: "MAIL FROM:<a@b> SIZE=9" gives "a@b". A
  // missing bracket gives "", the same as an empty pair.
  static std::string Between(const std::string& line, char open, char close) {
    size_t a = line.find(open), b = line.rfind(close);
    if (a == std::string::npos || b == std::string::npos || b < a) return "";
    return line.substr(a + 1, b - a - 1);
  }

  // Reads one line ending in LF (without CR LF); false at the end.
  bool ReadLine(int fd, std::string* buf, std::string* line) {
    // Bytes behind the LF stay in *buf for the next call, so commands sent together in one packet
    // are answered one by one. An unfinished line at the end of the connection is dropped.
    for (;;) {
      size_t eol = buf->find('\n');
      if (eol != std::string::npos) {
        *line = buf->substr(0, eol);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf->erase(0, eol + 1);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 100 ms so that a silent client cannot keep the destructor waiting in
      // join.
      if (poll(&p, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
    }
  }

  // Loops because write may take only part of the text; on an error the rest is dropped and the
  // next read finds out about the connection.
  static void Say(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fd, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Owns fd and closes it on the way out.
  void Session(int fd) {
    Say(fd, "220 gvtest ESMTP\r\n");
    std::string buf, line;
    SmtpMessage msg;
    while (ReadLine(fd, &buf, &line)) {
      // Four letters are enough to tell the commands apart, and upper case makes "mail from:"
      // match as well.
      std::string verb = line.substr(0, 4);
      for (char& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      if (verb == "EHLO") {
        // The hyphen after 250 says another reply line follows; the space marks the last.
        Say(fd, "250-gvtest\r\n250 8BITMIME\r\n");
      } else if (verb == "HELO" || verb == "NOOP") {
        Say(fd, "250 OK\r\n");
      } else if (verb == "RSET") {
        msg = SmtpMessage{};
        Say(fd, "250 OK\r\n");
      } else if (verb == "MAIL") {
        // A new sender starts a new message, so nothing of the one before it carries over.
        msg = SmtpMessage{};
        msg.from = Between(line, '<', '>');
        Say(fd, "250 OK\r\n");
      } else if (verb == "RCPT") {
        std::string to = Between(line, '<', '>');
        bool refused;
        {
          // Held for the look-up only, as refuse() may run in the middle of a session. The address
          // must match exactly, case included.
          std::lock_guard<std::mutex> lock(mu_);
          refused = refused_.count(to) != 0;
        }
        if (refused) {
          Say(fd, "550 no such user\r\n");
        } else {
          msg.recipients.push_back(to);
          Say(fd, "250 OK\r\n");
        }
      } else if (verb == "DATA") {
        Say(fd, "354 go ahead\r\n");
        // The end mark is tested before a dot is stripped: a sent ".." becomes the text line ".",
        // and only a bare "." ends the message.
        while (ReadLine(fd, &buf, &line) && line != ".") {
          if (!line.empty() && line[0] == '.') line.erase(0, 1);
          msg.data += line + "\r\n";
        }
        {
          // Stored before the reply, so a client that has read "250 accepted" finds its message in
          // messages().
          std::lock_guard<std::mutex> lock(mu_);
          messages_.push_back(msg);
        }
        Say(fd, "250 accepted\r\n");
      } else if (verb == "QUIT") {
        Say(fd, "221 bye\r\n");
        break;
      } else {
        Say(fd, "502 not implemented\r\n");
      }
    }
    close(fd);
  }

  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Session(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  // Set by the destructor's thread and read by the server thread without mu_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<SmtpMessage> messages_;
};

}  // namespace gvtest
