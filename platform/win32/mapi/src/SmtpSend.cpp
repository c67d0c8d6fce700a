/*
 * Hands one finished message to an SMTP server through a libcurl transfer that lives for a single
 * call. SmtpSend sets the options and blocks in curl_easy_perform, which calls back into
 * ReadMessage for the message bytes and KeepServerRefusal for the server's replies. Both work on
 * locals of that call, so concurrent sends share only the one-time library setup.
 */
#include "SmtpSend.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

namespace gvmapi {
namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTransferTimeoutSeconds = 120;

struct UploadState {
  const std::string* text;
  size_t offset;
};

// Copies the next piece and moves the offset on. With 16384 bytes of room, a 40000-byte message
// goes as 16384, 16384 and 7232; the next call returns 0, which tells libcurl the upload is
// complete.
size_t ReadMessage(char* pcBuffer, size_t size, size_t nitems, void* pvState) {
  auto* st = static_cast<UploadState*>(pvState);
  size_t room = size * nitems;
  size_t left = st->text->size() - st->offset;
  size_t n = left < room ? left : room;
  std::memcpy(pcBuffer, st->text->data() + st->offset, n);
  st->offset += n;
  return n;
}

// Keeps the last refusal (a 4xx or 5xx line) the server sent, so a failure
// can be told with the server's own words (the answer to QUIT comes after
// it).
int KeepServerRefusal(CURL*, curl_infotype type, char* data, size_t size, void* pvLine) {
  if (type != CURLINFO_HEADER_IN || size == 0 || (data[0] != '4' && data[0] != '5')) return 0;
  // The data has no terminating NUL, so its length must come from size.
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  *static_cast<std::string*>(pvLine) = line;
  return 0;
}

// Concurrent first sends wait here until the one initialisation is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool SmtpSend(const SmtpJob& clJob, std::string* pstrWhy) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *pstrWhy = "cannot create a transfer";
    return false;
  }
  curl_slist* rcpts = nullptr;
  for (const std::string& r : clJob.recipients) {
    rcpts = curl_slist_append(rcpts, ("<" + r + ">").c_str());
  }
  std::string strFrom = "<" + clJob.sender + ">";
  UploadState st{&clJob.message, 0};
  char acError[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, clJob.server_url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, strFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(curl, CURLOPT_READDATA, &st);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, acError);
  std::string strServerLine;
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, KeepServerRefusal);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &strServerLine);
  // Without verbose mode libcurl never calls the debug function, and refusals would go unrecorded.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (!clJob.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, clJob.ca_file.c_str());
  if (!clJob.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, clJob.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, clJob.password.c_str());
    // Never send a login over a connection without TLS.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    *pstrWhy = acError[0] != '\0' ? acError : curl_easy_strerror(rc);
    // A refusal comes with the server's own words.
    if (!strServerLine.empty()) *pstrWhy += "; the server answered \"" + strServerLine + "\"";
  }
  // libcurl keeps only a pointer to this list, so it must outlive the transfer.
  curl_slist_free_all(rcpts);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK;
}

}  // namespace gvmapi
