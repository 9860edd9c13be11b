/*
 * Builds an update list's files from a seed made of the list's name hash and its revision, and
 * keeps all their bytes back to back in one shared string. It then serves that string as
 * announcement text, request text, selected pieces or files on disk. The constructor alone fills
 * files_ and contents_; every other method only reads them.
 */
#include "bench/agents_lists.h"

#include <boost/filesystem/path.hpp>
#include <functional>

#include "bench/cache_files.h"

namespace bench::agents {

namespace {

// Lists carry this number in their announcements; the proxy passes it back in its own requests.
constexpr int list_number = 3;

}  // namespace

update_list::update_list(std::string name, std::uint64_t revision, std::size_t files, std::size_t file_bytes)
    : name_(std::move(name)), revision_(revision) {
  auto contents = std::make_shared<std::string>();
  contents->reserve(files * file_bytes);
  const std::uint64_t seed = std::hash<std::string>()(name_) ^ revision;
  for (std::size_t i = 0; i < files; ++i) {
    // Each file gets its own seed, seed + i, so the files differ from each other. The offset is
    // read before the append, so file i starts where file i-1 ended: with 5000000-byte files,
    // part2 starts at 10000000.
    const std::string bytes = sample_bytes(file_bytes, seed + i);
    files_.push_back(
        list_file{"data/part" + std::to_string(i) + ".bin", contents->size(), bytes.size(), md5_text(bytes)});
    contents->append(bytes);
  }
  contents_ = std::move(contents);
}

std::string update_list::announcement() const {
  std::string text = std::to_string(revision_) + "\n" + std::to_string(list_number);
  for (const list_file& file : files_) text += "\n" + std::to_string(file.size) + " " + file.md5 + " " + file.name;
  return text;
}

std::string update_list::request(std::string_view mask) const {
  return std::to_string(revision_) + " " + std::to_string(list_number) + " " + std::string(mask);
}

shared_piece update_list::selected(std::string_view mask) const {
  if (mask.size() != files_.size()) throw wire_error("a request whose mask does not fit the list");
  // A whole mask shares the list's own string instead of copying it. Any other mask copies the
  // marked files in list order, so mask "101" over three files yields file 0 then file 2.
  if (mask == whole_mask()) return shared_piece{contents_, contents_->data(), contents_->size()};
  auto some = std::make_shared<std::string>();
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (mask[i] == '1') some->append(*contents_, files_[i].offset, files_[i].size);
  return shared_piece{some, some->data(), some->size()};
}

void update_list::write_files(const std::string& dir) const {
  for (const list_file& file : files_)
    write_file(boost::filesystem::path(dir) / name_ / file.name, contents_->substr(file.offset, file.size));
}

update_list deliver_list(const options& options) {
  return update_list("deliver", 1, options.number("files", 20), options.number("file-bytes", 5000000));
}

}  // namespace bench::agents
