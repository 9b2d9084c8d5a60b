/*
 * Creates the sound effect on the first play() that finds an output device and reuses it
 * afterwards; silent_, once set, makes later calls only count.
 */
#include "qt/ui/completion_sound.h"

#include <QAudioDeviceInfo>
#include <QDebug>
#include <QSoundEffect>
#include <QUrl>

namespace nimbrel {

CompletionSound::CompletionSound(QObject* parent) : QObject(parent) {}

void CompletionSound::play() {
  ++requests_;
  if (silent_) return;
  if (effect_ == nullptr) {
    if (QAudioDeviceInfo::defaultOutputDevice().isNull()) {
      qDebug("No audio output device: the completion sound stays silent.");
      silent_ = true;
      return;
    }
    effect_ = new QSoundEffect(this);
    // Loading can fail after play() has returned, so the refusal arrives by signal; connecting
    // before setSource() lets no status change go unseen.
    connect(effect_, &QSoundEffect::statusChanged, this, [this] {
      if (effect_->status() != QSoundEffect::Error) return;
      qDebug("The sound system refused the completion sound: it stays silent.");
      silent_ = true;
    });
    effect_->setSource(QUrl(QStringLiteral("qrc:/image/ding.wav")));
  }
  // A sound still loading starts once it is ready.
  effect_->play();
  started_ = true;
}

}  // namespace nimbrel
