#pragma once

// An update list as the fake server announces and serves it, and as an HTTP server would serve its files: the
// files' bytes are made from the list's name, so every program that makes the same list holds the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/agents_link.h"
#include "bench/support.h"

namespace bench::agents {

struct list_file {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string md5;
};

class update_list {
 public:
  update_list(std::string name, std::uint64_t revision, std::size_t files, std::size_t file_bytes);

  const std::string& name() const { return name_; }
  const std::vector<list_file>& files() const { return files_; }
  // Every file's bytes, back to back.
  const std::string& contents() const { return *contents_; }
  std::uint64_t size() const { return contents_->size(); }

  // The "SNF_UPDATE" body: revision, list number, then one "<size> <md5> <name>" line per file.
  std::string announcement() const;
  // The "ARQ_UPDATE" body of a request for every file, or for those marked '1' in mask.
  std::string request() const { return request(whole_mask()); }
  std::string request(std::string_view mask) const;
  // The mask of the request above: a '1' per file.
  std::string whole_mask() const { return std::string(files_.size(), '1'); }
  // The bytes of the files marked '1' in mask, back to back; throws wire_error on a mask of another length.
  shared_piece selected(std::string_view mask) const;
  // Writes every file below dir as <dir>/<list name>/<file name>.
  void write_files(const std::string& dir) const;

 private:
  std::string name_;
  std::uint64_t revision_;
  std::vector<list_file> files_;
  std::shared_ptr<const std::string> contents_;
};

// The list of the cached delivery, the same for the proxy's agents and for the files an HTTP server serves:
// --files 20 of --file-bytes 5000000 by default.
update_list deliver_list(const options& options);

}  // namespace bench::agents
