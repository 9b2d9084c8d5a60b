/*
 * Shows one file of a torrent as a row and carries the user's tick back to the file list.
 * setFileEntry fills the labels from the entry and sets the box from its selected flag. A click
 * goes the other way: on_checkBox_clicked writes that flag, then has the dialog renew its summary.
 * Row and dialog work on the same entry by pointer, so the flag is held in one place.
 */
#include "qt/ui/torrent_info_item_view.h"

#include <QStyle>

#include "qt/display_texts.h"
#include "qt/link_naming.h"
#include "qt/torrent_file_list.h"
#include "qt/ui/torrent_info_dialog.h"
#include "ui_torrent_info_item_view.h"

namespace nimbrel {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

QTTorrentInfoItemView::QTTorrentInfoItemView(QTTorrentInfoDialog* dialog)
    : QWidget(dialog), ui(new Ui_QTTorrentInfoItemView), dialog_(dialog) {
  ui->setupUi(this);
  // The list's scroll bar covers the right end of the row: the size column keeps
  // clear of it.
  QMargins margins = ui->horizontalLayout_2->contentsMargins();
  margins.setRight(20);
  ui->horizontalLayout_2->setContentsMargins(margins);
}

QTTorrentInfoItemView::~QTTorrentInfoItemView() { delete ui; }

void QTTorrentInfoItemView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ui->horizontalWidget->setGeometry(rect());
}

void QTTorrentInfoItemView::setFileEntry(TorrentFileEntry* entry) {
  if (entry != entry_) {
    entry_ = entry;
    QCheckBox* box = ui->checkBox;
    const QString name = entry ? fromUtf8(entry->name) : QString();
    // The name is cut with "…" to the box's width (the row keeps its columns); the
    // whole name is the tooltip then.
    const int textWidth = box->minimumWidth() - box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
                          box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) - 4;
    const QString shown = box->fontMetrics().elidedText(name, Qt::ElideMiddle, textWidth);
    box->setText(shown);
    box->setToolTip(shown == name ? QString() : name);
    if (entry) {
      // The category lookup works on its own copy, so the entry's name stays as it is whatever the
      // call does to its argument.
      std::string copy = entry->name;
      ui->labelType->setText(QTTorrentInfoDialog::categoryText(getFileCategory(copy)));
      ui->labelSize->setText(fromUtf8(formatSize(entry->length > 0 ? static_cast<uint64_t>(entry->length) : 0)));
    } else {
      ui->labelType->setText(QString());
      ui->labelSize->setText(QString());
    }
  }
  const bool ticked = entry && entry->selected;
  // setChecked emits toggled but not clicked, so following the flag here does not run
  // on_checkBox_clicked and write it back.
  if (ui->checkBox->isChecked() != ticked) ui->checkBox->setChecked(ticked);
}

void QTTorrentInfoItemView::on_checkBox_clicked(bool checked) {
  // A click has already flipped the box; with no entry to hold the tick it is taken back.
  if (entry_ == nullptr) {
    ui->checkBox->setChecked(false);
    return;
  }
  entry_->selected = checked;
  dialog_->updateSelectedLabel();
}

}  // namespace nimbrel
