/*
 * Builds lists of small seeded files with their file_info_t entries, writes or hard-links them
 * into root/name/revision under cache::stored_name, and formats the server's SNF_UPDATE message
 * that announces such a list.
 */
#include "bench/cache_lists.h"

#include <boost/filesystem/operations.hpp>

#include "bench/cache_files.h"
#include "proxy/cache_names.h"

namespace bench {

namespace fs = boost::filesystem;

std::vector<listed_file> make_list(std::size_t count, std::uint64_t seed) {
  std::vector<listed_file> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    listed_file file;
    // Sizes cycle through 64 to 575 bytes: i=0 gives 64 and i=1 gives 64+7919%512=303; the mixed
    // seed differs per list seed and index.
    file.contents = sample_bytes(64 + (i * 7919) % 512, seed * 1000003 + i);
    file.info =
        cache::file_info_t{"dir/file-" + std::to_string(i) + ".bin", file.contents.size(), md5_text(file.contents)};
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<cache::file_info_t> infos_of(const std::vector<listed_file>& files) {
  std::vector<cache::file_info_t> infos;
  infos.reserve(files.size());
  for (const listed_file& file : files) infos.push_back(file.info);
  return infos;
}

void store_revision(const fs::path& root, const std::string& name, std::uint64_t revision,
                    const std::vector<listed_file>& files) {
  const fs::path dir = root / name / std::to_string(revision);
  // write_file creates the revision directory on the way.
  for (const listed_file& file : files) write_file(dir / cache::stored_name(file.info), file.contents);
}

void link_revision(const fs::path& root, const std::string& name, std::uint64_t from, std::uint64_t to,
                   const std::vector<listed_file>& files) {
  const fs::path source = root / name / std::to_string(from);
  const fs::path target = root / name / std::to_string(to);
  fs::create_directories(target);
  for (const listed_file& file : files) {
    const std::string leaf = cache::stored_name(file.info);
    // The source revision must already be stored under the same leaf names, and a missing source
    // or existing target throws.
    fs::create_hard_link(source / leaf, target / leaf);
  }
}

std::string snf_update(const std::string& name, std::uint64_t revision, const std::vector<cache::file_info_t>& files) {
  // The body holds the revision, the list number 2, then one "size md5 name" line per file.
  std::string body = std::to_string(revision) + "\n2\n";
  for (const cache::file_info_t& file : files)
    body += std::to_string(file.size) + " " + file.md5 + " " + file.name + "\n";
  // T counts only the body's bytes, not the CRLF that follows it: revision 7 with no files gives
  // T4.
  return "SNF_UPDATE T" + std::to_string(body.size()) + " " + name + "\r\n" + body + "\r\n";
}

}  // namespace bench
