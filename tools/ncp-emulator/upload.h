#pragma once
// Reads a multipart job or cluster form as it arrives: plain fields into memory,
// the workdir archive (part "zip_file") straight to a file on disk.

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "lib/errors/errors.h"

namespace nimbrel::emulator {

struct Upload {
  std::map<std::string, std::string> fields;
  std::filesystem::path archive;  ///< empty when the form had no archive
  int64_t archiveBytes = 0;

  std::string Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return fields.count(name) != 0; }
};

/// archivePath is where the archive part is written (created, owner-only).
Result<Upload> ReadUpload(const httplib::Request& req, const httplib::ContentReader& reader,
                          const std::filesystem::path& archivePath);

}  // namespace nimbrel::emulator
