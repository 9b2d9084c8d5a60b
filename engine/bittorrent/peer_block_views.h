#pragma once
// What a torrent peer connection keeps between its request passes: the blocks it
// has asked for, by child, and the peer's pieces on the children's block grids.
// Loop thread only.
#include <map>

#include "engine/download/piece_state.h"

namespace nimbrel {

struct PieceBitfield;
class TorrentDownloadTask;

// Outstanding blocks of one connection, by child slot and block: the children's
// pickers add to it and skip what it holds.
using HeldRequests = std::map<int, PieceRequestMap>;

// One block picked for a peer: the child's slot and the block on its grid.
struct PickedBlock {
  int slot = 0;
  int block = 0;
};

// The peer's pieces on the block grid of each child it is asked about, built once
// per child so that a request pass costs about the blocks it picks.
class PeerBlockViews {
 public:
  PeerBlockViews() = default;
  PeerBlockViews(const PeerBlockViews&) = delete;
  PeerBlockViews& operator=(const PeerBlockViews&) = delete;
  ~PeerBlockViews() { clear(); }
  // Forgets every view (the peer's pieces were replaced, or the connection ends).
  void clear();

 private:
  friend class TorrentDownloadTask;
  std::map<int, PieceBitfield*> bySlot;  // owned
  uint64_t edition = 0;  // the torrent's slots edition the views were last pruned for
};

}  // namespace nimbrel
