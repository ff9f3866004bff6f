#include "oracle.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace qbx::agitate {

namespace {

std::string Name(const std::string& p) { return p.substr(p.rfind('/') + 1); }
std::string Parent(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == 0 ? "/" : p.substr(0, s);
}
bool Below(const std::string& p, const std::string& folder) {
  return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
}
bool AtOrBelow(const std::string& p, const std::string& folder) { return p == folder || Below(p, folder); }

const char* WhatName(Event::What w) {
  switch (w) {
    case Event::What::kWrite: return "write";
    case Event::What::kMakeFolder: return "make-folder";
    case Event::What::kDelete: return "delete";
    case Event::What::kMove: return "move";
    case Event::What::kNewerWins: return "answered \"overwrite with the newer file\" for";
  }
  return "?";
}

// The tree the history meant to leave, replayed in time order.
struct Replay {
  std::map<std::string, FileState> files;
  std::set<std::string> folders;
  // Every name each content had from its write on (hash -> paths).
  std::map<std::string, std::set<std::string>> names;
  // Paths a delete or a move took away and nothing put back: the event and
  // the content the replay had there ("" for a folder).
  struct Tombstone {
    const Event* by = nullptr;
    std::string hash;
    // A folder: the side that made it, where the history tells; a file:
    // the side that put it at the path (wrote it there, or moved it there).
    std::optional<Side> madeBy;
    // A file: the content its placer put there (a move: what its side had
    // at the source, where the move's listing tells).
    std::string placed;
    // A folder: the side whose move put it at the path, where one did.
    std::optional<Side> movedBy = std::nullopt;
    // A folder: the side that made it again at a path its own move had
    // emptied, where one did.
    std::optional<Side> remadeBy = std::nullopt;
    // A folder: the side whose own folder stood at the path, not yet on the
    // server, when the other side's move put a folder there (see beside).
    std::optional<Side> besideBy = std::nullopt;
  };
  std::map<std::string, Tombstone> tombstones;
  // Contents some delete touched (hash), and the paths deletes named, for
  // the Trash and the bin.
  std::set<std::string> touchedByDelete;
  std::vector<std::string> deletedPaths;
  // Which side wrote each content, and when.
  std::map<std::string, std::vector<const Event*>> writers;
  // The contents written over each content at its path by a write that did
  // not see it (the two sides of a conflict): the engine's question names
  // the path the newer one has when it is asked, after any move.
  std::map<std::string, std::set<std::string>> displacedBy;
  // The contents written over each content at its path by a write that saw
  // it (the same side's next save): a conflict's side goes on in them.
  std::map<std::string, std::set<std::string>> savedOverBy;
  // A write that saw, at its path, a file the other side had moved away (the
  // replay has it at its new path; the writer's side had not seen the move):
  // it changed that file, which the move took along (one item on the server),
  // and is that file's other side of a conflict (hash -> the file's content).
  std::map<std::string, std::set<std::string>> wentOverMoved;
  // The contents a move took away from each path, with the moving side.
  std::map<std::string, std::map<std::string, Side>> movedAwayBy;
  // The side that made each folder of the replay.
  std::map<std::string, Side> madeBy;
  // The side whose move put each folder of the replay at its path.
  std::map<std::string, Side> folderMovedBy;
  // The side whose move last took a folder away from each path, and the
  // folders of the replay a side made again at a path its own move had so
  // emptied (with that side). The other side, not having that move yet,
  // still held the folder the move took there: its move or delete of the
  // path, naming what its listing held, named that folder, not the new one.
  std::map<std::string, Side> folderVacatedBy;
  std::map<std::string, Side> remadeBy;
  // A move of the other client lands only on a name the server does not
  // hold: a folder of the replay already at its new path was this side's,
  // not yet gone up (made or moved there). The two are one path in the
  // replay, two folders in truth: what the other client later takes away
  // from that path is its own, and this side's folder stays (path -> the
  // side whose folder it is).
  std::map<std::string, Side> beside;
  // The side that put each file of the replay at its path, and what it put.
  struct Placement {
    Side side;
    std::string hash;
  };
  std::map<std::string, Placement> placedBy;
  // Local moves onto a path the server already held (the other side's item
  // there, which the local side had not yet): the server refuses the move
  // as a name it holds, so its source stays there, and what the move took
  // may come down again at the old place while the moved copy goes up at
  // the new one.
  std::set<const Event*> refusedByName;

  void MakeParents(const std::string& p, Side side) {
    for (std::string f = Parent(p); f != "/"; f = Parent(f)) {
      if (folders.insert(f).second) {
        madeBy[f] = side;
        folderMovedBy.erase(f);
        folderVacatedBy.erase(f);
      }
      tombstones.erase(f);
    }
  }
  std::optional<Side> MoverOf(const std::string& f) const {
    const auto it = folderMovedBy.find(f);
    return it == folderMovedBy.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  std::optional<Side> RemakerOf(const std::string& f) const {
    const auto it = remadeBy.find(f);
    return it == remadeBy.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  std::optional<Side> MakerOf(const std::string& f) const {
    const auto it = madeBy.find(f);
    return it == madeBy.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  // The tombstone of a folder taken away by `e`, with who made it, moved it
  // there, made it again or held one beside it.
  Tombstone FolderTomb(const Event& e, const std::string& f) const {
    Tombstone t{&e, "", MakerOf(f), "", MoverOf(f), RemakerOf(f)};
    if (const auto b = beside.find(f); b != beside.end()) t.besideBy = b->second;
    return t;
  }
  // The tombstone of a file taken away by `e`, with who put it there.
  Tombstone FileTomb(const Event& e, const std::string& f, const std::string& hash) const {
    const auto it = placedBy.find(f);
    if (it == placedBy.end()) return {&e, hash, std::nullopt, ""};
    return {&e, hash, it->second.side, it->second.hash};
  }

  void Apply(const Event& e) {
    switch (e.what) {
      case Event::What::kWrite:
        MakeParents(e.path, e.side);
        // A file over a folder of the same name cannot happen on a disk:
        // the replay follows the write.
        if (const auto there = files.find(e.path); there != files.end() && there->second.hash != e.hash) {
          const auto seen = e.saw.find(e.path);
          if (seen == e.saw.end() || seen->second != there->second.hash)
            displacedBy[there->second.hash].insert(e.hash);
          else
            savedOverBy[there->second.hash].insert(e.hash);
        }
        // The file the writer saw may have been moved away by the other side
        // before later events there (another file moved onto the name and
        // deleted, say): the server still held it at the path, so the write
        // went over it all the same.
        if (const auto seen = e.saw.find(e.path); seen != e.saw.end()) {
          const auto there = files.find(e.path);
          const bool stillThere = there != files.end() && there->second.hash == seen->second;
          const auto away = movedAwayBy.find(e.path);
          if (!stillThere && away != movedAwayBy.end()) {
            const auto by = away->second.find(seen->second);
            if (by != away->second.end() && by->second != e.side) wentOverMoved[e.hash].insert(seen->second);
          }
        }
        files[e.path] = {e.hash, e.size};
        placedBy[e.path] = {e.side, e.hash};
        tombstones.erase(e.path);
        names[e.hash].insert(e.path);
        writers[e.hash].push_back(&e);
        break;
      case Event::What::kMakeFolder:
        MakeParents(e.path, e.side);
        if (folders.insert(e.path).second) {
          madeBy[e.path] = e.side;
          folderMovedBy.erase(e.path);
          if (const auto v = folderVacatedBy.find(e.path); v != folderVacatedBy.end() && v->second == e.side)
            remadeBy[e.path] = e.side;
          folderVacatedBy.erase(e.path);
        }
        tombstones.erase(e.path);
        break;
      case Event::What::kDelete: {
        deletedPaths.push_back(e.path);
        for (auto it = files.begin(); it != files.end();) {
          if (AtOrBelow(it->first, e.path)) {
            touchedByDelete.insert(it->second.hash);
            tombstones[it->first] = FileTomb(e, it->first, it->second.hash);
            placedBy.erase(it->first);
            it = files.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = folders.begin(); it != folders.end();) {
          if (AtOrBelow(*it, e.path)) {
            tombstones[*it] = FolderTomb(e, *it);
            madeBy.erase(*it);
            folderMovedBy.erase(*it);
            remadeBy.erase(*it);
            beside.erase(*it);
            it = folders.erase(it);
          } else {
            ++it;
          }
        }
        for (const auto& [p, h] : e.saw) touchedByDelete.insert(h);
        break;
      }
      case Event::What::kMove: {
        if (e.side == Side::kLocal && (folders.count(e.to) || files.count(e.to))) refusedByName.insert(&e);
        // An edit a delete there did not see is kept over it by the engine
        // (as the other side's unsent work), and goes where its folder goes.
        for (const auto& [p, tomb] : tombstones)
          if (!tomb.hash.empty() && tomb.by && tomb.by->what == Event::What::kDelete && AtOrBelow(p, e.path) &&
              p != e.path) {
            bool seen = false;
            for (const auto& [sp, sh] : tomb.by->saw) seen |= sh == tomb.hash;
            if (!seen) names[tomb.hash].insert(e.to + p.substr(e.path.size()));
          }
        // An edit of one side that the other side's delete had not seen may
        // outlive the delete (the replay dropped it with the path): when the
        // moving side saw that very edit there, the move carried it along.
        // So does a file the other side deleted before the moving side had
        // that delete: the move took the file as its side held it, to the
        // new place (whatever the engine then makes of the delete, the new
        // place holds what the mover put there, not what an earlier event
        // there took away).
        for (const auto& [p, h] : e.saw) {
          if (!AtOrBelow(p, e.path) || files.count(p)) continue;
          const auto tomb = tombstones.find(p);
          if (tomb == tombstones.end() || tomb->second.hash != h || tomb->second.by->what != Event::What::kDelete)
            continue;
          const Event& del = *tomb->second.by;
          const auto w = writers.find(h);
          if (w == writers.end()) continue;
          if (const auto seen = del.saw.find(p); seen != del.saw.end() && seen->second == h) {
            if (del.side == e.side) continue;
            files[p] = {h, w->second.back()->size};
            placedBy[p] = {e.side, h};
            continue;
          }
          const auto other = std::find_if(w->second.begin(), w->second.end(),
                                          [&](const Event* x) { return x->side != del.side; });
          if (other != w->second.end()) {
            files[p] = {h, (*other)->size};
            placedBy[p] = {(*other)->side, h};
          }
        }
        std::map<std::string, FileState> moved;
        std::map<std::string, std::string> carried;
        for (auto it = files.begin(); it != files.end();) {
          if (AtOrBelow(it->first, e.path)) {
            const std::string to = e.to + it->first.substr(e.path.size());
            moved[to] = it->second;
            const auto sawThere = e.saw.find(it->first);
            carried[to] = sawThere != e.saw.end() ? sawThere->second : it->second.hash;
            movedAwayBy[it->first][it->second.hash] = e.side;
            if (sawThere != e.saw.end()) movedAwayBy[it->first][sawThere->second] = e.side;
            tombstones[it->first] = FileTomb(e, it->first, it->second.hash);
            placedBy.erase(it->first);
            it = files.erase(it);
          } else {
            ++it;
          }
        }
        // A folder the moving side held there that the replay has elsewhere
        // (the other side's new folder an earlier move of this side left
        // behind, since come down): the move took it to the new place.
        for (const std::string& f : e.sawFolders) {
          if (!Below(f, e.path) || folders.count(f)) continue;
          folders.insert(f);
          if (const auto t = tombstones.find(f); t != tombstones.end() && t->second.madeBy)
            madeBy[f] = *t->second.madeBy;
        }
        std::optional<Side> besideThere;
        if (e.side == Side::kRemote && folders.count(e.to)) {
          const std::optional<Side> owner = MoverOf(e.to) ? MoverOf(e.to) : MakerOf(e.to);
          if (owner && *owner != e.side) besideThere = owner;
        }
        std::map<std::string, std::optional<Side>> movedFolders;
        for (auto it = folders.begin(); it != folders.end();) {
          if (AtOrBelow(*it, e.path)) {
            movedFolders[e.to + it->substr(e.path.size())] = MakerOf(*it);
            tombstones[*it] = FolderTomb(e, *it);
            madeBy.erase(*it);
            folderMovedBy.erase(*it);
            remadeBy.erase(*it);
            beside.erase(*it);
            folderVacatedBy[*it] = e.side;
            it = folders.erase(it);
          } else {
            ++it;
          }
        }
        MakeParents(e.to, e.side);
        tombstones.erase(e.to);
        for (const auto& [p, st] : moved) {
          files[p] = st;
          placedBy[p] = {e.side, carried[p]};
          names[st.hash].insert(p);
          tombstones.erase(p);
        }
        for (const auto& [f, maker] : movedFolders) {
          folders.insert(f);
          folderVacatedBy.erase(f);
          if (maker) madeBy[f] = *maker;
          folderMovedBy[f] = e.side;
          tombstones.erase(f);
        }
        if (besideThere) beside[e.to] = *besideThere;
        // A file the move took stands in folders the move took along as
        // well, though the replay had lost them (the other side's delete of
        // the folder took them, and the file outlived it as an edit that
        // delete had not seen).
        for (const auto& [p, st] : moved)
          for (std::string f = Parent(p); AtOrBelow(f, e.to); f = Parent(f)) {
            if (folders.insert(f).second) folderMovedBy[f] = e.side;
            tombstones.erase(f);
          }
        break;
      }
      case Event::What::kNewerWins:
        break;  // the engine carries the newer one; the tree the history meant stays
    }
  }
};

// The events that tell a path's story: those naming it, a folder above it,
// or any other name in `also`.
std::string PathHistory(const History& h, const std::set<std::string>& paths) {
  std::string s;
  for (const Event& e : h.events) {
    bool touches = false;
    for (const std::string& p : paths)
      if (AtOrBelow(p, e.path) || (!e.to.empty() && AtOrBelow(p, e.to))) touches = true;
    if (touches) s += "    " + e.Describe() + "\n";
  }
  return s.empty() ? "    (no event of the run names it)\n" : s;
}

struct Finder {
  const Outcome& o;
  // Where a content lies at the end: "local:/p", "server:/p", "trash:name", "bin:name".
  std::vector<std::string> Where(const std::string& hash) const {
    std::vector<std::string> out;
    for (const auto& [p, st] : o.local.files)
      if (st.hash == hash) out.push_back("local:" + p);
    for (const auto& [p, st] : o.server.files)
      if (st.hash == hash) out.push_back("server:" + p);
    for (const auto& [p, st] : o.localTrash)
      if (st.hash == hash) out.push_back("trash:" + p);
    for (const auto& [p, st] : o.serverBin)
      if (st.hash == hash) out.push_back("bin:" + p);
    return out;
  }
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

}  // namespace

const char* SideName(Side side) { return side == Side::kLocal ? "local" : "remote"; }

std::string Event::Describe() const {
  std::string s = "+" + std::to_string(tMs) + "ms #" + std::to_string(op) + " " + SideName(side) + " " +
                  WhatName(what) + " " + path;
  if (what == What::kMove) s += " -> " + to;
  if (what == What::kWrite) s += " " + hash + " (" + std::to_string(size) + " bytes)";
  if ((what == What::kDelete || what == What::kMove) && !saw.empty()) {
    s += " saw";
    for (const auto& [p, hh] : saw) s += " " + p + "=" + hh;
  }
  if (!applied) s += " NOT APPLIED";
  if (!note.empty()) s += " (" + note + ")";
  return s;
}

std::string BackupOriginal(const std::string& name, const std::string& prefix) {
  if (prefix.empty() || name.compare(0, prefix.size(), prefix) != 0) return {};
  size_t at = prefix.size();
  if (at < name.size() && name[at] == '(') {
    const size_t close = name.find(')', at);
    if (close == std::string::npos || close == at + 1) return {};
    for (size_t i = at + 1; i < close; ++i)
      if (name[i] < '0' || name[i] > '9') return {};
    at = close + 1;
  }
  if (at >= name.size() || name[at] != '_' || at + 1 == name.size()) return {};
  return name.substr(at + 1);
}

bool Report::Failed(const std::string& check) const {
  return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) { return f.check == check; });
}

std::string Report::Text(const History& history) const {
  if (findings.empty()) return "every check passed\n";
  std::set<std::string> checks;
  for (const Finding& f : findings) checks.insert(f.check);
  std::string s = "FAILED checks:";
  for (const auto& c : checks) s += " [" + c + "]";
  s += "\n";
  for (const Finding& f : findings) {
    s += "[" + f.check + "] " + (f.path.empty() ? "" : f.path + ": ") + f.text + "\n";
    if (!f.path.empty()) {
      std::set<std::string> paths{f.path};
      // A content's other names (written into the text as "names: a, b").
      const size_t n = f.text.find("names: ");
      if (n != std::string::npos) {
        std::string rest = f.text.substr(n + 7);
        rest = rest.substr(0, rest.find(';'));
        for (size_t at = 0; at <= rest.size();) {
          const size_t c = rest.find(", ", at);
          paths.insert(rest.substr(at, c == std::string::npos ? std::string::npos : c - at));
          if (c == std::string::npos) break;
          at = c + 2;
        }
      }
      s += "  history:\n" + PathHistory(history, paths);
    }
  }
  return s;
}

Report Check(const History& history, const Outcome& outcome, const Rules& rules) {
  Report report;
  auto add = [&](const char* check, const std::string& path, const std::string& text) {
    report.findings.push_back({check, path, text});
  };
  auto excluded = [&](const std::string& p) { return rules.excluded && rules.excluded(Name(p)); };
  auto isBackup = [&](const std::string& p) { return !BackupOriginal(Name(p), rules.backupPrefix).empty(); };

  // ---- convergence: one tree on both sides, names and bytes
  {
    std::set<std::string> paths;
    for (const auto& [p, st] : outcome.local.files) paths.insert(p);
    for (const auto& [p, st] : outcome.server.files) paths.insert(p);
    for (const std::string& p : paths) {
      if (excluded(p)) continue;
      const auto l = outcome.local.files.find(p);
      const auto r = outcome.server.files.find(p);
      if (l != outcome.local.files.end() && r != outcome.server.files.end()) {
        if (l->second.hash != r->second.hash)
          add("convergence", p,
              (l->second.placeholderOnDisk >= 0
                   ? "local is a placeholder with " + std::to_string(l->second.placeholderOnDisk) + " of its " +
                         std::to_string(l->second.size) + " bytes on disk (its data left behind though the folder is "
                                                          "kept on the device)"
                   : "local holds " + l->second.hash + " (" + std::to_string(l->second.size) + " bytes)") +
                  ", the server " + r->second.hash + " (" + std::to_string(r->second.size) + " bytes)");
      } else if (l != outcome.local.files.end()) {
        // A conflict backup copy is the user's local file: it may stay local.
        if (!isBackup(p)) add("convergence", p, "only in the local folder (" + l->second.hash + ")");
      } else {
        add("convergence", p, "only on the server (" + r->second.hash + ")");
      }
    }
    std::set<std::string> folders(outcome.local.folders);
    folders.insert(outcome.server.folders.begin(), outcome.server.folders.end());
    for (const std::string& f : folders) {
      if (excluded(f)) continue;
      const bool l = outcome.local.folders.count(f) > 0, r = outcome.server.folders.count(f) > 0;
      if (l != r) add("convergence", f, std::string("folder only ") + (l ? "in the local folder" : "on the server"));
    }
  }

  Replay replay;
  std::vector<const Event*> order;
  for (const Event& e : history.events)
    if (e.applied) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Event* a, const Event* b) { return a->tMs < b->tMs; });
  for (const Event* e : order) replay.Apply(*e);
  const Finder finder{outcome};

  // ---- no lost edit: every content nobody saw and replaced is somewhere
  std::set<std::string> superseded;
  std::map<std::string, std::vector<const Event*>> written;  // in time order
  std::vector<const Event*> newerWins;
  for (const Event* e : order) {
    for (const auto& [p, h] : e->saw) superseded.insert(h);
    if (e->what == Event::What::kWrite) written[e->hash].push_back(e);
    if (e->what == Event::What::kNewerWins) newerWins.push_back(e);
  }
  // The engine books paths in lower case, and so names them in its questions.
  auto sameName = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // A content a path held before the user chose the newer of its two sides.
  // The question may name the path of the content written over it without
  // seeing it (its other side), or of that side's later saves over it, which
  // a move took elsewhere meanwhile.
  auto choiceReplaced = [&](const std::string& hash, const Event& lastWrite) {
    std::set<std::string> sides{hash};
    std::vector<std::string> next{hash};
    // A write over a file the other side had moved away: the question names
    // the moved file's path (or that of its side's later saves).
    for (const std::string& o : replay.wentOverMoved[hash])
      if (sides.insert(o).second) next.push_back(o);
    for (int depth = 0; depth < 16 && !next.empty(); ++depth) {
      std::vector<std::string> found;
      for (const std::string& h : next)
        for (const auto* by : {&replay.displacedBy[h], &replay.savedOverBy[h]})
          for (const std::string& o : *by)
            if (sides.insert(o).second) found.push_back(o);
      next = std::move(found);
    }
    for (const Event* c : newerWins) {
      if (c->tMs < lastWrite.tMs) continue;
      for (const std::string& h : sides)
        for (const std::string& n : replay.names[h])
          if (sameName(n, c->path)) return true;
    }
    return false;
  };
  for (const auto& [hash, writes] : written) {
    if (superseded.count(hash)) continue;
    const Event& w = *writes.back();
    if (excluded(w.path)) continue;
    if (choiceReplaced(hash, w)) continue;
    const std::vector<std::string> where = finder.Where(hash);
    bool inTree = false, inBin = false;
    for (const std::string& at : where) (at.rfind("trash:", 0) == 0 || at.rfind("bin:", 0) == 0 ? inBin : inTree) = true;
    if (inTree) continue;
    std::set<std::string> names = replay.names[hash];
    bool deleteTouched = replay.touchedByDelete.count(hash) > 0;
    for (const std::string& n : names)
      for (const std::string& d : replay.deletedPaths)
        if (AtOrBelow(n, d)) deleteTouched = true;
    if (inBin && deleteTouched) continue;
    std::string nameList;
    for (const std::string& n : names) nameList += (nameList.empty() ? "" : ", ") + n;
    add("no lost edit", w.path,
        "the content " + hash + " (" + std::to_string(w.size) + " bytes) written by #" + std::to_string(w.op) + " " +
            SideName(w.side) + ", which nobody replaced, " +
            (where.empty() ? std::string("is nowhere") : "is only in " + Join(where) + " though no delete touched it") +
            "; names: " + nameList);
  }

  // ---- no resurrection: what was deleted or moved away does not come back
  // A folder the other side made, or moved to its path, that a delete's
  // listing did not hold (not yet there when it ran) was not taken away:
  // like an edit of the other side the deleter had not seen, it may outlive
  // the delete. So with a move whose listing at the new place did not hold
  // it: the move took what its side had, and the other side's folder not
  // yet there stayed behind (as such a file does).
  auto unseenOthersFolder = [&](const std::string& folder) {
    const auto t = replay.tombstones.find(folder);
    if (t == replay.tombstones.end() || !t->second.hash.empty()) return false;
    const Replay::Tombstone& tomb = t->second;
    const Event& by = *tomb.by;
    // The other client's move or delete of a path where this side's folder
    // stood beside its own, not yet on the server: it took only its own.
    if ((by.what == Event::What::kDelete || by.what == Event::What::kMove) && tomb.besideBy &&
        *tomb.besideBy != by.side)
      return true;
    const bool othersFolder = (tomb.madeBy && *tomb.madeBy != by.side) || (tomb.movedBy && *tomb.movedBy != by.side);
    // Made again by the other side where that side's own move had taken a
    // folder away, or made in such a folder (one at or below what `by`
    // took): what this side's listing held at the path was the folder that
    // move took, and the new one is not below it.
    bool remadeByOther = false;
    for (std::string f = folder; AtOrBelow(f, by.path); f = Parent(f)) {
      const auto r = replay.tombstones.find(f);
      if (r != replay.tombstones.end() && r->second.by == &by && r->second.remadeBy && *r->second.remadeBy != by.side)
        remadeByOther = true;
      if (f == by.path || f == "/") break;
    }
    return (by.what == Event::What::kDelete || by.what == Event::What::kMove) && othersFolder &&
           ((by.foldersKnown && !by.sawFolders.count(folder)) || remadeByOther);
  };
  for (const auto& [path, tomb] : replay.tombstones) {
    if (excluded(path)) continue;
    const Event& by = *tomb.by;
    if (replay.refusedByName.count(&by)) continue;
    const char* what = by.what == Event::What::kMove ? "moved away" : "deleted";
    auto othersEdit = [&](const std::string& hash) {
      for (const Event* w : replay.writers[hash])
        if (w->side != by.side) return true;
      return false;
    };
    // A file the other side put at a path (moved it there) that this
    // delete's listing did not hold (the move not yet carried when it ran)
    // was not taken away by it: like an unseen edit, it may stay.
    auto unseenPlacement = [&](const std::string& p, const std::string& hash) {
      if (by.what != Event::What::kDelete || !by.foldersKnown || by.saw.count(p)) return false;
      const auto t = replay.tombstones.find(p);
      return t != replay.tombstones.end() && t->second.by == &by && t->second.madeBy &&
             *t->second.madeBy != by.side && (t->second.hash == hash || t->second.placed == hash);
    };
    // A file written in a folder that the other side then (or already)
    // moved onto this place, after this move or delete, and taken from
    // there by nothing else: its folder's move carried it here, as the
    // server carries every file of a moved folder.
    auto carriedByOthersMove = [&](const std::string& p, const std::string& hash) {
      for (const Event& m : history.events) {
        if (!m.applied || m.what != Event::What::kMove || m.side == by.side || !(&by < &m)) continue;
        if (!Below(p, m.to)) continue;
        const std::string from = m.path + p.substr(m.to.size());
        for (const Event* w : replay.writers[hash]) {
          if (w->path != from || !(&by < w)) continue;
          bool takenAway = false;
          for (const Event& e : history.events)
            if (&e != &m && w < &e && e.applied &&
                (e.what == Event::What::kDelete || e.what == Event::What::kMove) && AtOrBelow(from, e.path))
              takenAway = true;
          if (!takenAway) return true;
        }
      }
      return false;
    };
    bool back = false;
    for (const auto& [label, tree] : {std::pair<const char*, const Tree*>{"the local folder", &outcome.local},
                                      {"the server", &outcome.server}}) {
      const auto it = tree->files.find(path);
      if (it == tree->files.end()) continue;
      back = true;
      const auto saw = by.saw.find(path);
      // A delete names what it saw; a move took what its side had there
      // (an edit of the other side not yet here stayed behind: a path the
      // move's own listing does not name), or, where that is not known, what
      // the replay had there.
      const bool sawIt = saw != by.saw.end()                         ? saw->second == it->second.hash
                         : by.what == Event::What::kDelete          ? false
                         : by.movedKnown && !by.moved.count(path)   ? false
                                                                    : tomb.hash == it->second.hash;
      // An edit of the other side that the deleter had not seen may win over the delete.
      if (!sawIt && othersEdit(it->second.hash)) continue;
      if (!sawIt && unseenPlacement(path, it->second.hash)) continue;
      if (!sawIt && carriedByOthersMove(path, it->second.hash)) continue;
      add("no resurrection", path,
          std::string(what) + " by #" + std::to_string(by.op) + " " + SideName(by.side) + " and back in " + label +
              " with " + it->second.hash + (sawIt ? ", what it took away" : ""));
    }
    if (back || !(outcome.local.folders.count(path) || outcome.server.folders.count(path))) continue;
    // A folder may come back holding an edit of the other side (or such a
    // folder, below); empty, or with only what was taken away, it is back
    // from the dead.
    bool holdsOthersEdit = false;
    for (const Tree* t : {&outcome.local, &outcome.server}) {
      for (const auto& [p, st] : t->files)
        if (Below(p, path) && (othersEdit(st.hash) || unseenPlacement(p, st.hash))) holdsOthersEdit = true;
      for (const std::string& f : t->folders)
        if (Below(f, path) && unseenOthersFolder(f)) holdsOthersEdit = true;
    }
    if (!holdsOthersEdit && !unseenOthersFolder(path))
      add("no resurrection", path, std::string("folder ") + what + " by #" + std::to_string(by.op) + " " +
                                       SideName(by.side) + " is back");
  }

  // ---- the database agrees with the disk and the server
  if (!outcome.dbRead) {
    add("database", "", "the engine's database could not be read");
  } else {
    // The engine books paths in lower case: rows meet the trees without case.
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    struct Side {
      std::map<std::string, const FileState*> files;
      std::set<std::string> folders;
    } local, server;
    for (const auto& [side, tree] : {std::pair<Side*, const Tree*>{&local, &outcome.local}, {&server, &outcome.server}}) {
      for (const auto& [p, st] : tree->files) side->files[lower(p)] = &st;
      for (const auto& f : tree->folders) side->folders.insert(lower(f));
    }
    for (const DbRow& row : outcome.db) {
      if (excluded(row.path)) continue;
      const std::string key = lower(row.path);
      const bool inLocal = row.folder ? local.folders.count(key) > 0 : local.files.count(key) > 0;
      const bool inServer = row.folder ? server.folders.count(key) > 0 : server.files.count(key) > 0;
      if (!inLocal && !inServer) {
        add("database", row.path, "a row (" + row.state + ") for an item gone from both sides");
        continue;
      }
      if (!row.synced) continue;
      if (!inLocal || !inServer) {
        add("database", row.path, std::string("a synced row for an item missing ") +
                                      (inLocal ? "on the server" : "in the local folder"));
        continue;
      }
      if (!row.folder) {
        const FileState& lf = *local.files.at(key);
        const FileState& sf = *server.files.at(key);
        const int64_t l = lf.size, r = sf.size;
        if (row.size != l || row.size != r)
          add("database", row.path, "booked size " + std::to_string(row.size) + ", local " + std::to_string(l) +
                                        ", server " + std::to_string(r));
        // The booked time is the server copy's, which the engine compares to
        // the second (and gives the local file when it brings it down).
        if (row.time != 0) {
          const int64_t booked = row.time / 10000000 - 11644473600;  // seconds since 1970
          auto seconds = [](int64_t ms) { return ms >= 0 ? ms / 1000 : -1; };
          if ((sf.timeMs >= 0 && booked != seconds(sf.timeMs)) || (lf.timeMs >= 0 && booked != seconds(lf.timeMs)))
            add("database", row.path, "booked time " + std::to_string(booked) + " s, local " +
                                          std::to_string(seconds(lf.timeMs)) + " s, server " +
                                          std::to_string(seconds(sf.timeMs)) + " s");
        }
      }
    }
    // Every item both sides hold has its row.
    std::set<std::string> rows;
    for (const DbRow& row : outcome.db) rows.insert(lower(row.path));
    for (const auto& [p, st] : outcome.local.files)
      if (outcome.server.files.count(p) && !rows.count(lower(p)) && !excluded(p))
        add("database", p, "no row for a file both sides hold");
  }

  for (const std::string& s : outcome.stuck) add("nothing stuck", "", s);
  for (const std::string& c : outcome.crashes) add("no crash", "", c);
  return report;
}

}  // namespace qbx::agitate
