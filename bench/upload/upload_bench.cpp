// Memory use and time of a multipart upload: `upload` sends a file through the
// control-plane client exactly as `run` does (its job form, the archive
// streamed from disk, the upload progress reported as it goes); `sink` is the receiving
// server (run as its own process, so its buffers do not count against the
// client), which hashes the file part as it arrives and answers with its size
// and SHA-256, so the script can check the bytes arrived unchanged.
//
//   bench_upload sink PORT_FILE        listens on 127.0.0.1, writes the port, runs until killed (SIGTERM)
//   bench_upload upload URL FILE       POSTs FILE as zip_file to URL/api/v1/run/

#include <httplib.h>
#include <openssl/evp.h>

#include <limits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/ncp/client.h"

namespace {

std::string hex(const unsigned char* d, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

int sink(const char* portFile) {
  httplib::Server svr;
  svr.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  svr.Post(R"(/api/v1/(cluster|run)/)", [](const httplib::Request&, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::string current, fields;
    std::size_t fileBytes = 0;
    reader(
        [&](const httplib::MultipartFormData& part) {
          current = part.name;
          if (current != "zip_file") fields += (fields.empty() ? "" : " ") + current + "=";
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (current == "zip_file") {
            EVP_DigestUpdate(ctx.get(), data, n);
            fileBytes += n;
          } else {
            fields.append(data, n);
          }
          return true;
        });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    res.set_content(fmt::format("{{\"bytes\":{},\"sha256\":\"{}\",\"fields\":\"{}\"}}\n", fileBytes, hex(md, len),
                                fields),
                    "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "sink: cannot bind 127.0.0.1\n");
    return 1;
  }
  {
    std::ofstream(portFile) << port << "\n";
  }
  svr.listen_after_bind();
  return 0;
}

int upload(const char* url, const char* file) {
  nimbrel::ncp::Client client{url, ""};
  std::vector<nimbrel::http::FormPart> fields(1);
  fields[0].name = "run";
  fields[0].value = "true";
  nimbrel::ncp::StreamHandlers handlers;
  std::int64_t reported = 0;
  handlers.onUploadProgress = [&](std::int64_t sent, std::int64_t) {
    reported = sent;
    return true;
  };
  handlers.streamIf = [](const nimbrel::http::Response& head) { return head.status == 200; };
  auto res = client.SubmitJob(std::move(fields), file, "workdir.zip", handlers);
  if (!res) {
    std::fprintf(stderr, "upload failed: %s\n", res.error().message.c_str());
    return 1;
  }
  std::fputs(res->body.c_str(), stdout);
  return reported > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 3) return sink(argv[2]);
  if (mode == "upload" && argc == 4) return upload(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s sink PORT_FILE | upload URL FILE\n", argv[0]);
  return 2;
}
