/*
 * Keeps the opened folders and lists each with the flights found in it. folders_ holds path keys
 * in the order they were added, and children_ maps such keys to flight names; refresh() rebuilds
 * the list from both. Adding or removing a folder changes this state first, then emits a signal,
 * then redraws. The flight names arrive separately through set_children().
 */
#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/panels.h"

namespace corvane::ui {

namespace {
// Set on folder rows only. Its absence marks a flight row, which cannot be removed by itself.
constexpr int PATH_ROLE = Qt::UserRole + 1;
}

FolderLayerPanel::FolderLayerPanel(i18n::Translator& translator, QWidget* parent)
    : QFrame(parent), Translated(translator) {
  setObjectName(QStringLiteral("card"));
  auto* box = new QVBoxLayout(this);
  auto* head = new QHBoxLayout();
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("title"));
  info_ = new InfoLabel({}, this);
  head->addWidget(title_);
  head->addStretch(1);
  head->addWidget(info_);
  box->addLayout(head);
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("primary"));
  box->addWidget(add_);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("muted"));
  hint_->setWordWrap(true);
  hint_->setTextFormat(Qt::PlainText);
  box->addWidget(hint_);
  list_ = new QListWidget(this);
  list_->setAlternatingRowColors(true);
  box->addWidget(list_, 1);
  remove_ = new QPushButton(this);
  remove_->setEnabled(false);
  box->addWidget(remove_);

  connect(add_, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, T("panel.add_more"));
    if (!dir.isEmpty()) add_folder(dir);
  });
  connect(remove_, &QPushButton::clicked, this, &FolderLayerPanel::remove_selected);
  connect(list_, &QListWidget::currentItemChanged, this, [this] { update_remove_button(); });
  subscribe_retranslate();
  refresh();
}

void FolderLayerPanel::retranslate() {
  title_->setText(T("panel.layers"));
  add_->setText(T("panel.add_more"));
  add_->setToolTip(T("tip.open_folder"));
  info_->set_help(T("tip.open_folder"));
  remove_->setText(QStringLiteral("✕ ") + T("panel.layer_remove"));
  remove_->setToolTip(T("tip.layer_remove"));
  // The hint has two possible texts, and the flag tells which one to write again in the new
  // language.
  if (duplicate_shown_)
    hint_->setText(QStringLiteral("⚠️ ") + T("panel.dup_folder"));
  else
    hint_->setText(T("panel.no_folders"));
}

// Returns false for a folder already listed and shows the duplicate hint, without a signal. The
// hint stays until another folder is added or one is removed.
bool FolderLayerPanel::add_folder(const QString& path) {
  const std::string key = path_key(std::filesystem::path(path.toStdString()));
  if (std::find(folders_.begin(), folders_.end(), key) != folders_.end()) {
    duplicate_shown_ = true;
    hint_->setText(QStringLiteral("⚠️ ") + T("panel.dup_folder"));
    hint_->setVisible(true);
    return false;
  }
  // Listed before the signal goes out, so a listener that answers at once with set_children()
  // already finds the folder here.
  folders_.push_back(key);
  duplicate_shown_ = false;
  emit folder_added(QString::fromStdString(key));
  refresh();
  return true;
}

void FolderLayerPanel::set_children(
    const std::map<std::string, std::vector<std::string>>& children) {
  // The keys must be spelled as in folders_, or refresh() finds no flights for the folder.
  children_ = children;
  refresh();
}

void FolderLayerPanel::refresh() {
  list_->clear();
  for (const auto& folder : folders_) {
    const std::filesystem::path p(folder);
    auto name = p.filename().string();
    // A root such as "/" has no last part, so the whole path is shown instead.
    if (name.empty()) name = folder;
    auto* item = new QListWidgetItem(QStringLiteral("📁 ") + QString::fromStdString(name), list_);
    item->setToolTip(plain_tooltip(QString::fromStdString(folder)));
    item->setData(PATH_ROLE, QString::fromStdString(folder));
    const auto it = children_.find(folder);
    if (it == children_.end()) continue;
    for (const auto& flight : it->second) {
      auto* child =
          new QListWidgetItem(QStringLiteral("    └ ") + QString::fromStdString(flight), list_);
      child->setToolTip(plain_tooltip(QString::fromStdString(flight)));
    }
  }
  if (!duplicate_shown_) hint_->setText(T("panel.no_folders"));
  hint_->setVisible(folders_.empty() || duplicate_shown_);
  // Clearing the list also dropped the selection, so the button has to be checked again.
  update_remove_button();
}

void FolderLayerPanel::update_remove_button() {
  const auto* item = list_->currentItem();
  remove_->setEnabled(item && item->data(PATH_ROLE).isValid());
}

void FolderLayerPanel::remove_selected() {
  const auto* item = list_->currentItem();
  if (!item || !item->data(PATH_ROLE).isValid()) return;
  // Copied out before refresh(), which deletes the item. Only the panel's lists change; nothing is
  // deleted on disk.
  const std::string key = item->data(PATH_ROLE).toString().toStdString();
  children_.erase(key);
  std::erase(folders_, key);
  duplicate_shown_ = false;
  emit folder_removed(QString::fromStdString(key));
  refresh();
}

}  // namespace corvane::ui
