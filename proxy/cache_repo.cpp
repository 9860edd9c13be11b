#include "proxy/cache_repo.h"

#include <dirent.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cinttypes>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/text.h"
#include "kern/trace_frame.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_root.h"

namespace cache {

namespace fs = boost::filesystem;

namespace {

// One entry of a directory, with the kind of the entry itself, never of what a symbolic link points to.
struct listed_t {
  fs::path path;
  fs::file_type kind;
};

// The listing names the kind of nearly every entry, which spares a stat per file; measuring a file opens it without
// following links anyway.
fs::file_type kind_of(const fs::path& entry, unsigned char type) {
  switch (type) {
    case DT_REG:
      return fs::regular_file;
    case DT_DIR:
      return fs::directory_file;
    case DT_LNK:
      return fs::symlink_file;
    case DT_FIFO:
      return fs::fifo_file;
    case DT_SOCK:
      return fs::socket_file;
    case DT_BLK:
      return fs::block_file;
    case DT_CHR:
      return fs::character_file;
    default: {
      boost::system::error_code failure;
      return fs::symlink_status(entry, failure).type();
    }
  }
}

[[noreturn]] void throw_unreadable(const fs::path& dir, int code) {
  const std::string why = boost::system::error_code(code, boost::system::system_category()).message();
  THROW_D_EXCEPTION(cache_error, "cannot read %s, because of %s", dir.c_str(), why.c_str());
}

// The entries of dir; a directory that cannot be read is a cache_error.
std::vector<listed_t> entries_of(const fs::path& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) throw_unreadable(dir, errno);
  std::vector<listed_t> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const std::string leaf = entry->d_name;
    if (leaf == "." || leaf == "..") continue;
    fs::path path = dir / leaf;
    const fs::file_type kind = kind_of(path, entry->d_type);
    entries.push_back(listed_t{std::move(path), kind});
  }
  if (errno != 0) throw_unreadable(dir, errno);
  return entries;
}

}  // namespace

cache_t::repo_t::repo_t(const fs::path& root) : root_(root) {
  TRACE_FRAME();
  entities_.reserve(16);
  LOG_TRACE3("[Repo] Will use %s as repository root", root_.c_str());
  prepare_repo_root(root_);
  std::vector<char> read_area;
  for (const listed_t& listed : entries_of(root_)) {
    const fs::path& entry = listed.path;
    const fs::file_type kind = listed.kind;
    if (kind == fs::symlink_file) {
      LOG_WARNING("[Repo] Directory %s skipped because of a symbolic link", entry.c_str());
      continue;
    }
    if (kind != fs::directory_file) continue;
    const std::string why = check_list_name(entry.filename().string());
    if (!why.empty()) {
      LOG_WARNING("[Repo] Directory %s skipped because of %s", entry.c_str(), why.c_str());
      continue;
    }
    try {
      scan_list_dir(entry, read_area);
    }
    VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Directory %s skipped", entry.c_str())
  }
}

void cache_t::repo_t::scan_list_dir(const fs::path& list_dir, std::vector<char>& read_area) {
  for (const listed_t& listed : entries_of(list_dir)) {
    const fs::path& entry = listed.path;
    const fs::file_type kind = listed.kind;
    if (kind == fs::symlink_file) {
      LOG_WARNING("[Repo] Directory %s skipped because of a symbolic link", entry.c_str());
      continue;
    }
    if (kind != fs::directory_file) continue;
    std::uint64_t revision = 0;
    if (!parse_revision(entry.filename().string(), revision)) {
      LOG_WARNING("[Repo] Directory %s skipped because of a name that is no revision", entry.c_str());
      continue;
    }
    try {
      create_entity_for_dir(list_dir.filename().string(), revision, entry, read_area);
    }
    VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Directory %s skipped", entry.c_str())
  }
}

void cache_t::repo_t::create_entity_for_dir(const std::string& name, std::uint64_t revision, const fs::path& dir,
                                            std::vector<char>& read_area) {
  TRACE_FRAME();
  entity_t entity;
  entity.name = name;
  entity.revision = revision;
  // Entries the scan does not own (links, other kinds, files it could not read) keep the directory on disk.
  bool foreign = false;
  for (const listed_t& listed : entries_of(dir)) {
    const fs::path& entry = listed.path;
    const std::string leaf = entry.filename().string();
    if (!leaf.empty() && leaf.back() == '~') continue;
    const fs::file_type kind = listed.kind;
    if (kind != fs::regular_file) {
      if (kind == fs::symlink_file) LOG_WARNING("[Repo] File %s skipped because of a symbolic link", entry.c_str());
      foreign = true;
      continue;
    }
    try {
      if (!scan_file(entity, entry, read_area)) foreign = true;
    } catch (...) {
      report_current_exception(log_level::warning, "[Repo] File %s skipped", entry.c_str());
      foreign = true;
    }
  }
  if (!entity.index.empty()) {
    entities_.push_back(std::move(entity));
    return;
  }
  if (foreign) return;
  LOG_TRACE3("[Repo] Empty directory in repo \"%s\". Trying to remove", dir.c_str());
  boost::system::error_code ignored;
  fs::remove_all(dir, ignored);
}

bool cache_t::repo_t::scan_file(entity_t& entity, const fs::path& file, std::vector<char>& read_area) {
  std::string name;
  std::string md5;
  if (!decode_stored_name(file.filename().string(), name, md5)) {
    LOG_WARNING("[Repo] File %s skipped because of a name that is no stored name", file.c_str());
    return false;
  }
  const file_ptr_t ctx = file_ctx_t::create(file, read_area);
  // Contents that no longer match their name can never be served under it, and the name would block the download
  // that replaces them (a download never overwrites a final file). Empty files left by a crash end here too.
  if (ctx->info().md5 != md5) {
    LOG_WARNING("[Repo] File %s removed because of contents that do not match its MD5", file.c_str());
    return ctx->remove();
  }
  entity.index.emplace(ctx->info(), ctx);
  return true;
}

cache_t::repo_t::entity_t* cache_t::repo_t::find_entity(const std::string& name, std::uint64_t revision) {
  for (entity_t& entity : entities_)
    if (entity.revision == revision && entity.name == name) return &entity;
  return nullptr;
}

const cache_t::repo_t::entity_t* cache_t::repo_t::find_entity(const std::string& name, std::uint64_t revision) const {
  for (const entity_t& entity : entities_)
    if (entity.revision == revision && entity.name == name) return &entity;
  return nullptr;
}

fs::path cache_t::repo_t::dir_of(const std::string& name, std::uint64_t revision) const {
  return root_ / name / u64_to_string(revision);
}

cache_t::repo_t::entity_t& cache_t::repo_t::get_entity(const std::string& name, std::uint64_t revision) {
  TRACE_FRAME();
  if (entity_t* found = find_entity(name, revision)) return *found;
  const std::string why = check_list_name(name);
  if (!why.empty()) THROW_D_EXCEPTION(cache_error, "list %s refused because of %s", quoted(name).c_str(), why.c_str());
  make_repo_dir(root_ / name);
  make_repo_dir(dir_of(name, revision));
  entity_t entity;
  entity.name = name;
  entity.revision = revision;
  entities_.push_back(std::move(entity));
  LOG_TRACE3("[Repo] New repository entity created for %s/%s", name.c_str(), u64_to_string(revision).c_str());
  return entities_.back();
}

cache_t::repo_t::files_t cache_t::repo_t::get_files(const repo_key_t& key) const {
  const entity_t* entity = find_entity(key.name, key.revision);
  if (!entity) return files_t();
  const auto list = entity->lists.find(key.platform);
  return list == entity->lists.end() ? files_t() : list->second;
}

void cache_t::repo_t::merge(const repo_key_t& key, const std::vector<file_info_t>& files) {
  TRACE_FRAME();
  std::string why = check_list_name(key.name);
  for (const file_info_t& file : files) {
    if (!why.empty()) break;
    why = check_file_info(file);
    if (!why.empty()) why = "file " + quoted(file.name) + ": " + why;
  }
  if (!why.empty())
    THROW_D_EXCEPTION(cache_error, "list %s/%s refused because of %s", quoted(key.name).c_str(),
                      u64_to_string(key.revision).c_str(), why.c_str());

  entity_t& entity = get_entity(key.name, key.revision);
  const fs::path dir = dir_of(key.name, key.revision);
  files_t list;
  list.reserve(files.size());
  for (const file_info_t& file : files) {
    const auto known = entity.index.find(file);
    if (known != entity.index.end()) {
      list.push_back(known->second);
      continue;
    }
    // Two sizes under one stored name would share one final file and one download file.
    const fs::path path = file_ctx_t::build_path(dir, file);
    for (const auto& held : entity.index)
      if (held.second->path() == path)
        THROW_D_EXCEPTION(cache_error, "list %s/%s refused because of two sizes of file %s", quoted(key.name).c_str(),
                          u64_to_string(key.revision).c_str(), quoted(file.name).c_str());
    const file_ptr_t found = find_ctx(file);
    const file_ptr_t ctx = found && found->state() == file_ctx_t::ready ? file_ctx_t::create_hardlinked(dir, *found)
                                                                        : file_ctx_t::create_not_existent(dir, file);
    entity.index.emplace(file, ctx);
    list.push_back(ctx);
  }
  entity.lists[key.platform] = std::move(list);
}

cache_t::repo_t::file_ptr_t cache_t::repo_t::find_ctx(const file_info_t& info) const {
  TRACE_FRAME();
  for (const entity_t& entity : entities_) {
    const auto found = entity.index.find(info);
    if (found != entity.index.end()) return found->second;
  }
  return file_ptr_t();
}

void cache_t::repo_t::unload_files(std::chrono::seconds period) {
  TRACE_FRAME();
  const long long total = period.count();
  LOG_DEBUG3("[Repo] Unload files that wasn`t used for %02lld:%02lld:%02lld", total / 3600, total / 60 % 60,
             total % 60);
  for (entity_t& entity : entities_)
    for (auto& file : entity.index) file.second->unmap(period);
}

void cache_t::repo_t::clean_revisions() {
  TRACE_FRAME();
  std::map<std::string, std::set<std::uint64_t>> revisions;
  for (const entity_t& entity : entities_) revisions[entity.name].insert(entity.revision);
  for (const auto& list : revisions) {
    if (list.second.size() <= kept_revisions) continue;
    const auto first_kept = std::prev(list.second.end(), kept_revisions);
    for (auto old = std::make_reverse_iterator(first_kept); old != list.second.rend(); ++old) {
      entity_t* entity = find_entity(list.first, *old);
      if (!entity) continue;
      LOG_DEBUG3("[Repo] Remove files in %s/%s", list.first.c_str(), u64_to_string(*old).c_str());
      bool all_removed = true;
      for (auto& file : entity->index) all_removed = file.second->remove() && all_removed;
      entities_.erase(entities_.begin() + (entity - entities_.data()));
      const fs::path dir = dir_of(list.first, *old);
      LOG_DEBUG3("[Repo] Trying to remove old revision directory \"%s\"", dir.c_str());
      boost::system::error_code ignored;
      fs::remove_all(dir, ignored);
      if (!all_removed && fs::exists(fs::symlink_status(dir, ignored))) {
        std::vector<char> read_area;
        create_entity_for_dir(list.first, *old, dir, read_area);
      }
    }
  }
}

}  // namespace cache
