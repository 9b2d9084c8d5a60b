#pragma once

#include <QWidget>

class Ui_QTTorrentInfoItemView;

namespace nimbrel {

class QTTorrentInfoDialog;
struct TorrentFileEntry;

// One file row of the torrent file-selection dialog: a check box with the file name,
// the file's category and its size. Ticking the box sets the entry's selected flag and
// has the dialog redraw its summary. Interface thread only.
class QTTorrentInfoItemView : public QWidget {
  Q_OBJECT

 public:
  // dialog: parent and owner until the list takes the row as an item widget.
  explicit QTTorrentInfoItemView(QTTorrentInfoDialog* dialog);
  ~QTTorrentInfoItemView() override;

  // Shows entry (not owned; must outlive the row): its name, ticked state, category
  // and size. A row bound again to the same entry only follows its ticked state.
  void setFileEntry(TorrentFileEntry* entry);
  TorrentFileEntry* fileEntry() const { return entry_; }
  Ui_QTTorrentInfoItemView* form() const { return ui; }

 protected:
  // The columns span the width the list gives the row.
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void on_checkBox_clicked(bool checked);

 private:
  Ui_QTTorrentInfoItemView* ui;
  TorrentFileEntry* entry_ = nullptr;
  QTTorrentInfoDialog* dialog_;
};

}  // namespace nimbrel
