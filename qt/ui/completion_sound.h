#pragma once
// The sound played when a download completes.
#include <QObject>

class QSoundEffect;

namespace nimbrel {

// Plays the compiled-in ":/image/ding.wav" through Qt Multimedia. Without an audio
// output device, or when the sound system refuses the sound, it stays silent: no
// message, no error, and no further attempt in this run. Interface thread only.
class CompletionSound : public QObject {
 public:
  explicit CompletionSound(QObject* parent = nullptr);

  // Starts the sound once (a sound still playing starts again from its beginning).
  void play();

  // play() calls so far, heard or not.
  int requests() const { return requests_; }
  // The sound was handed to an audio output at least once.
  bool everStarted() const { return started_; }
  // No audio output is usable in this run.
  bool isSilent() const { return silent_; }

 private:
  QSoundEffect* effect_ = nullptr;
  int requests_ = 0;
  bool started_ = false;
  bool silent_ = false;
};

}  // namespace nimbrel
