/*
 * Keeps the in-memory index of the repository and turns announced lists into disk work. At
 * construction the root is prepared and locked, then scanned, and each scanned revision directory
 * becomes an entity or is dropped. An announced list passes through prepare with no lock, then
 * merge under the cache's lock, which records it and returns link work. That work goes to the
 * static carry_out to make directories and hard links off the lock. Pruning follows the same
 * split: take_old_revisions edits the index, and its removal is then carried out on disk.
 */
#include "proxy/cache_repo.h"

#include <boost/filesystem/operations.hpp>
#include <exception>
#include <iterator>
#include <map>
#include <set>

#include "kern/failure_report.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/quoting.h"
#include "kern/shortage.h"
#include "kern/text.h"
#include "kern/trace_frame.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_repo_scan.h"
#include "proxy/cache_root.h"
#include "proxy/cache_scan_progress.h"

namespace cache {

namespace fs = boost::filesystem;

// The root is scanned only once its lock is held.
cache_t::repo_t::repo_t(const fs::path& root) : root_(root) {
  TRACE_FRAME();
  entities_.reserve(16);
  LOG_TRACE3("[Repo] Will use %s as repository root", root_.c_str());
  prepare_repo_root(root_);
  lock_ = root_lock_t(root_);
  scan_progress_t progress(scan_report_interval, scan_timeout_extension);
  // Each directory gets its own try block, so one that cannot be used is logged and skipped while
  // the scan of the others goes on.
  for (const scanned_dir_t& found : scan_repository(root_, progress)) {
    try {
      create_entity_for_dir(found);
    }
    VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Directory %s skipped", log_escaped(found.dir.string()).c_str())
  }
}

// A directory whose files all failed the MD5 check and were removed has no foreign entry and no
// indexed file, so it is removed as well. One holding only a symbolic link stays on disk.
void cache_t::repo_t::create_entity_for_dir(const scanned_dir_t& found) {
  TRACE_FRAME();
  entity_t entity;
  entity.name = found.name;
  entity.revision = found.revision;
  entity.index.reserve(found.entries.size());
  // Entries the scan does not own (links, other kinds, files it could not read) keep the directory on disk.
  bool foreign = false;
  for (const scanned_entry_t& entry : found.entries) {
    try {
      if (!index_entry(entity, entry)) foreign = true;
    } catch (...) {
      report_current_exception(log_level::warning, "[Repo] File %s skipped", entry.path.c_str());
      foreign = true;
    }
  }
  if (!entity.index.empty()) {
    entities_.push_back(std::move(entity));
    return;
  }
  if (foreign) return;
  LOG_TRACE3("[Repo] Empty directory in repo \"%s\". Trying to remove", log_escaped(found.dir.string()).c_str());
  found.place->remove();
}

// The order matters. The kind is tested first, then a measuring failure is rethrown so the caller
// counts the entry as foreign, then the stored-name decode, then the MD5.
bool cache_t::repo_t::index_entry(entity_t& entity, const scanned_entry_t& entry) {
  if (entry.kind != fs::regular_file) {
    if (entry.kind == fs::symlink_file)
      LOG_WARNING("[Repo] File %s skipped because of a symbolic link", log_escaped(entry.path.string()).c_str());
    return false;
  }
  if (entry.failure) std::rethrow_exception(entry.failure);
  if (!entry.ctx) {
    LOG_WARNING("[Repo] File %s skipped because of a name that is no stored name",
                log_escaped(entry.path.string()).c_str());
    return false;
  }
  // Contents that no longer match their name can never be served under it. Empty files left by a crash end here too.
  if (entry.ctx->info().md5 != entry.md5) {
    LOG_WARNING("[Repo] File %s removed because of contents that do not match its MD5",
                log_escaped(entry.path.string()).c_str());
    // A successful removal counts as the scan's own entry, so it does not keep the directory on
    // disk.
    return entry.ctx->remove();
  }
  // Both maps are filled together, so merge's stored-name test also sees files found by the scan.
  entity.index.emplace(entry.ctx->info(), entry.ctx);
  entity.stored_names.emplace(entry.ctx->path().filename().string(), entry.ctx);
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

repo_dir_t cache_t::repo_t::dir_of(const std::string& name, std::uint64_t revision) const {
  return repo_dir_t::revision_of(root_, name, revision);
}

// The returned reference lives in entities_ and is valid only until that vector grows or an
// element is erased. The list name is checked only on creation, because existing entities passed
// that check already.
cache_t::repo_t::entity_t& cache_t::repo_t::get_entity(const std::string& name, std::uint64_t revision) {
  TRACE_FRAME();
  if (entity_t* found = find_entity(name, revision)) return *found;
  const std::string why = check_list_name(name);
  if (!why.empty()) THROW_D_EXCEPTION(cache_error, "list %s refused because of %s", quoted(name).c_str(), why.c_str());
  entity_t entity;
  entity.name = name;
  entity.revision = revision;
  entities_.push_back(std::move(entity));
  LOG_TRACE3("[Repo] New repository entity created for %s/%s", log_escaped(name).c_str(),
             u64_to_string(revision).c_str());
  return entities_.back();
}

cache_t::repo_t::files_t cache_t::repo_t::get_files(const repo_key_t& key) const {
  const entity_t* entity = find_entity(key.name, key.revision);
  // A refused entity answers as if never announced, with an empty list.
  if (!entity || *entity->refused) return files_t();
  const auto list = entity->lists.find(key.platform);
  return list == entity->lists.end() ? files_t() : list->second;
}

// The first loop stops at the first refusal and prefixes the file's name. Once a reason is set,
// the second loop does nothing and the whole list is refused. An exact duplicate of a file shares
// its leaf without refusal and is pushed twice; merge then reuses the first context.
cache_t::repo_t::prepared_list_t cache_t::repo_t::prepare(const fs::path& root, const repo_key_t& key,
                                                          const std::vector<file_info_t>& files) {
  TRACE_FRAME();
  std::string why = check_list_name(key.name);
  for (const file_info_t& file : files) {
    if (!why.empty()) break;
    why = check_file_info(file);
    if (!why.empty()) why = "file " + quoted(file.name) + ": " + why;
  }
  prepared_list_t prepared;
  prepared.key = key;
  prepared.files.reserve(files.size());
  prepared.leaves.reserve(files.size());
  // Two sizes under one stored name would share one final file and one download file.
  std::unordered_map<std::string, const file_info_t*> leaves;
  // Every pending context of the list shares this one directory object.
  const auto dir = std::make_shared<const repo_dir_t>(repo_dir_t::revision_of(root, key.name, key.revision));
  for (const file_info_t& file : files) {
    if (!why.empty()) break;
    std::string leaf = stored_name(file);
    const auto added = leaves.emplace(leaf, &file);
    if (!added.second && *added.first->second != file) {
      why = "two sizes of file " + quoted(file.name);
      break;
    }
    prepared.files.push_back(file_ctx_t::create_pending(dir, file));
    prepared.leaves.push_back(std::move(leaf));
  }
  if (!why.empty())
    THROW_D_EXCEPTION(cache_error, "list %s/%s refused because of %s", quoted(key.name).c_str(),
                      u64_to_string(key.revision).c_str(), why.c_str());
  return prepared;
}

cache_t::repo_t::link_work_t cache_t::repo_t::merge(prepared_list_t&& prepared) {
  TRACE_FRAME();
  const repo_key_t& key = prepared.key;
  // Every refusal check runs before get_entity or any insertion, so a refused list leaves the
  // index and entities_ unchanged. A file already indexed is reused, and a free leaf is new. Only
  // a leaf held by a different name, size or MD5 combination is refused.
  if (const entity_t* held = find_entity(key.name, key.revision)) {
    for (std::size_t i = 0; i < prepared.files.size(); ++i) {
      if (held->index.count(prepared.files[i]->info()) || !held->stored_names.count(prepared.leaves[i])) continue;
      THROW_D_EXCEPTION(cache_error, "list %s/%s refused because of two sizes of file %s", quoted(key.name).c_str(),
                        u64_to_string(key.revision).c_str(), quoted(prepared.files[i]->info().name).c_str());
    }
  }
  entity_t& entity = get_entity(key.name, key.revision);
  link_work_t work;
  files_t list;
  list.reserve(prepared.files.size());
  for (std::size_t i = 0; i < prepared.files.size(); ++i) {
    const file_ptr_t& ctx = prepared.files[i];
    const auto known = entity.index.find(ctx->info());
    if (known != entity.index.end()) {
      list.push_back(known->second);
      continue;
    }
    // The search runs before the emplace, so it cannot return ctx itself, and the entity's own
    // index has already missed.
    const file_ptr_t found = find_ctx(ctx->info());
    entity.index.emplace(ctx->info(), ctx);
    entity.stored_names.emplace(std::move(prepared.leaves[i]), ctx);
    // Only a ready source is linked. Without one the file settles as not existent.
    work.files.emplace_back(ctx, found && found->state() == file_ctx_t::ready ? found : file_ptr_t());
    list.push_back(ctx);
  }
  // Made again for every new file: a cleaner of the temporary directory may have taken them.
  if (!work.files.empty()) {
    // All new contexts share the directory from prepare, so the first stands for all. A list made
    // entirely of reused files gets no directory and no work.
    work.dir = work.files.front().first->dir();
    // The shared flag lets the worker refuse the entity without the cache's lock.
    work.refused = entity.refused;
  }
  // This replaces the platform's list. The files of the earlier list stay in the index until
  // pruning.
  entity.lists[key.platform] = std::move(list);
  return work;
}

std::string cache_t::repo_t::carry_out(const link_work_t& work, const std::function<bool()>& stopping) {
  TRACE_FRAME();
  io::unique_fd opened;
  std::string short_of;
  if (work.dir) {
    std::string why;
    opened = work.dir->try_open(why, true);
    // errno is read right after try_open, before any further call can change it.
    const int code = errno;
    // A shortage says nothing about the directory; the download makes it again.
    if (!opened.valid() && is_shortage(code)) {
      short_of = why;
    } else if (!opened.valid()) {
      LOG_ERROR("[Repo] Files of %s cannot be stored because of %s", log_escaped(work.dir->path().string()).c_str(),
                log_escaped(why).c_str());
      if (work.refused) *work.refused = true;
    }
  }
  // The directory is opened, or the entity refused, before any file settles. When the directory is
  // not open, or stopping turns true, every remaining file settles without a source.
  for (const auto& file : work.files) {
    const bool link = opened.valid() && file.second && !stopping();
    file.first->settle_pending(link ? file.second.get() : nullptr, opened.get());
  }
  return short_of;
}

cache_t::repo_t::file_ptr_t cache_t::repo_t::find_ctx(const file_info_t& info) const {
  TRACE_FRAME();
  // Entities are searched in vector order, so the first match wins.
  for (const entity_t& entity : entities_) {
    const auto found = entity.index.find(info);
    if (found != entity.index.end()) return found->second;
  }
  return file_ptr_t();
}

std::vector<cache_t::file_ctx_t::mapping_t> cache_t::repo_t::unload_files(std::chrono::seconds period) {
  TRACE_FRAME();
  const long long total = period.count();
  // 3725 seconds prints as 01:02:05.
  LOG_DEBUG3("[Repo] Unload files that wasn`t used for %02lld:%02lld:%02lld", total / 3600, total / 60 % 60,
             total % 60);
  std::vector<file_ctx_t::mapping_t> idle;
  for (entity_t& entity : entities_)
    for (auto& file : entity.index)
      if (file_ctx_t::mapping_t mapping = file.second->unmap(period)) idle.push_back(std::move(mapping));
  return idle;
}

cache_t::repo_t::removal_t cache_t::repo_t::take_old_revisions() {
  TRACE_FRAME();
  std::map<std::string, std::set<std::uint64_t>> revisions;
  for (const entity_t& entity : entities_) revisions[entity.name].insert(entity.revision);
  removal_t removal;
  for (const auto& list : revisions) {
    if (list.second.size() <= kept_revisions) continue;
    // The set is ascending. For revisions {1, 2, 5, 7, 9}, first_kept points at 5, so 1 and 2 are
    // taken.
    const auto first_kept = std::prev(list.second.end(), kept_revisions);
    for (auto old = list.second.begin(); old != first_kept; ++old) {
      // The lookup runs again for each revision because the erase below shifts the elements of
      // entities_.
      entity_t* entity = find_entity(list.first, *old);
      if (!entity) continue;
      files_t files;
      bool busy = false;
      for (const auto& file : entity->index) {
        const file_ctx_t::state_t state = file.second->state();
        busy = busy || state == file_ctx_t::in_download || state == file_ctx_t::pending;
        files.push_back(file.second);
      }
      // Its download or link owns the file until it ends; the next run takes the revision.
      if (busy) continue;
      removal.revisions.emplace_back(dir_of(list.first, *old), std::move(files));
      // The file pointers stay alive in removal after the entity leaves the index.
      entities_.erase(entities_.begin() + (entity - entities_.data()));
    }
  }
  return removal;
}

void cache_t::repo_t::carry_out(const removal_t& removal) {
  TRACE_FRAME();
  for (const auto& revision : removal.revisions) {
    const fs::path& dir = revision.first.path();
    LOG_DEBUG3("[Repo] Remove files in %s", log_escaped(dir.string()).c_str());
    bool all_removed = true;
    // The remove call comes first so every file is attempted even after one fails. The directory
    // removal is attempted regardless.
    for (const file_ptr_t& file : revision.second) all_removed = file->remove() && all_removed;
    LOG_DEBUG3("[Repo] Trying to remove old revision directory \"%s\"", log_escaped(dir.string()).c_str());
    if (!revision.first.remove() || !all_removed)
      LOG_WARNING("[Repo] Old revision directory %s was not removed completely; the next start scans what is left",
                  log_escaped(dir.string()).c_str());
  }
}

}  // namespace cache
