/*
 * Builds cvvoiced's Qt front: a fixed-size main window with a painted banner, a request counter
 * polled every 500 ms through a callback, and a button that opens the Add Service dialog. The
 * dialog copies its trimmed edits into a DialogFields that the main window owns, hands them to
 * AddVoiceFromDialog or AddAtisFromDialog with the shared ServiceStore, and shows the returned
 * message in green when stored and red otherwise. Browsing and picking an airport only fill in
 * edits; nothing reaches the store until an add button is pressed. Because the fields live in the
 * main window, each new dialog opens with the last values typed.
 */
#include "voiced/window.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <cstdio>

namespace cv::voiced {
namespace {
QString Q(const std::string& text) { return QString::fromStdString(text); }
// Trims the text, so " 121.5 " is passed on as "121.5".
std::string S(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

// Six decimals: 42.1766 becomes "42.176600", the form the store's lines carry.
QString Fixed(double value) { return QString::asprintf("%.6f", value); }

// The banner: the program's name on a sky gradient, 230 x 62.
QPixmap Banner() {
  // 230 x 62 matches the window's width and the banner label's height.
  QPixmap banner(230, 62);
  QPainter painter(&banner);
  QLinearGradient sky(0, 0, 0, 62);
  sky.setColorAt(0, QColor(18, 52, 96));
  sky.setColorAt(1, QColor(70, 130, 180));
  painter.fillRect(banner.rect(), sky);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPointSize(13);
  painter.setFont(font);
  painter.drawText(QRect(0, 4, 230, 32), Qt::AlignCenter, "Cirrovox");
  font.setBold(false);
  font.setPointSize(9);
  painter.setFont(font);
  painter.drawText(QRect(0, 32, 230, 24), Qt::AlignCenter, "Voice Service Server");
  return banner;
}
}  // namespace

AddServiceDialog::AddServiceDialog(ServiceStore& store, const std::vector<Airfield>& airfields, DialogFields& fields,
                                   QWidget* parent)
    : QDialog(parent), store_(store), airfields_(airfields), fields_(fields) {
  setWindowTitle("Add Service");
  // The object names let tests reach each edit through findChild.
  const auto edit = [this](const std::string& text, const char* name) {
    auto* e = new QLineEdit(Q(text), this);
    e->setObjectName(name);
    return e;
  };
  frequency_ = edit(fields.frequency, "frequency");
  metar_ = edit(fields.metar, "metar");
  metar_->setMaxLength(127);
  metar_->setMinimumWidth(320);
  letter_ = edit(fields.letter, "letter");
  letter_->setMaxLength(1);
  file_ = edit(fields.file, "file");
  lat_ = edit(fields.lat, "lat");
  lon_ = edit(fields.lon, "lon");
  alt_ = edit(fields.alt, "alt");
  am_ = new QRadioButton("AM", this);
  fm_ = new QRadioButton("FM", this);
  (fields.modulation == 'F' ? fm_ : am_)->setChecked(true);
  airport_ = new QComboBox(this);
  airport_->setObjectName("airport");
  for (const Airfield& a : airfields) airport_->addItem(Q(a.code));
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setWordWrap(true);

  auto* grid = new QGridLayout(this);
  int row = 0;
  // With no second widget, the first one spans columns 1 and 2; otherwise the second (the Browse
  // button) takes column 2.
  const auto line = [&](const char* label, QWidget* a, QWidget* b = nullptr) {
    grid->addWidget(new QLabel(label, this), row, 0);
    grid->addWidget(a, row, 1, 1, b ? 1 : 2);
    if (b) grid->addWidget(b, row, 2);
    ++row;
  };
  auto* modulation = new QWidget(this);
  auto* mod_row = new QHBoxLayout(modulation);
  mod_row->setContentsMargins(0, 0, 0, 0);
  mod_row->addWidget(am_);
  mod_row->addWidget(fm_);
  mod_row->addStretch();
  auto* browse = new QPushButton("Browse...", this);
  line("Frequency :", frequency_);
  line("Modulation :", modulation);
  line("METAR :", metar_);
  line("Information letter :", letter_);
  line("File or URL :", file_, browse);
  line("Airport :", airport_);
  line("Latitude :", lat_);
  line("Longitude :", lon_);
  line("Altitude (ft) :", alt_);
  auto* add_voice = new QPushButton("Add voice", this);
  auto* add_atis = new QPushButton("Add ATIS", this);
  auto* close = new QPushButton("Close", this);
  add_voice->setObjectName("add_voice");
  add_atis->setObjectName("add_atis");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add_voice);
  buttons->addWidget(add_atis);
  buttons->addStretch();
  buttons->addWidget(close);
  grid->addLayout(buttons, row++, 0, 1, 3);
  grid->addWidget(status_, row, 0, 1, 3);

  connect(browse, &QPushButton::clicked, this, [this] { Browse(); });
  connect(add_voice, &QPushButton::clicked, this, [this] { AddVoice(); });
  connect(add_atis, &QPushButton::clicked, this, [this] { AddAtis(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // activated fires only on a user's choice, not on setCurrentIndex, so code that changes the
  // index must call SelectAirport itself.
  connect(airport_, &QComboBox::activated, this, [this](int index) { SelectAirport(index); });
}

// fields_ refers to the main window's last_, so what is collected here is kept even when the add
// is refused.
void AddServiceDialog::Collect() {
  fields_.frequency = S(frequency_);
  fields_.metar = S(metar_);
  fields_.letter = S(letter_);
  fields_.modulation = fm_->isChecked() ? 'F' : 'A';
  fields_.file = S(file_);
  fields_.lat = S(lat_);
  fields_.lon = S(lon_);
  fields_.alt = S(alt_);
}

void AddServiceDialog::Show(const AddOutcome& outcome) {
  status_->setText(Q(outcome.message));
  status_->setStyleSheet(outcome.stored ? "color: darkgreen" : "color: darkred");
  // Resizes so that a long, wrapped message fits.
  adjustSize();
}

void AddServiceDialog::AddVoice() {
  Collect();
  Show(AddVoiceFromDialog(store_, fields_));
}

void AddServiceDialog::AddAtis() {
  Collect();
  Show(AddAtisFromDialog(store_, fields_));
}

void AddServiceDialog::Browse() {
  const QString voices = QString::fromStdString(store_.VoicesDir().string());
  const QString chosen =
      QFileDialog::getOpenFileName(this, "Please Select A File To Open", voices, "Audio Files (*.wav *.mp3)");
  if (!chosen.isEmpty()) ChooseFile(chosen);
}

void AddServiceDialog::ChooseFile(const QString& path) {
  // An empty name means the path is outside the Voices folder; a file inside it comes back as its
  // bare name, e.g. ".../Voices/kutaisi.wav" gives "kutaisi.wav".
  const std::string name = VoiceNameOf(path.toStdString(), store_.VoicesDir());
  if (name.empty()) {
    // Only the status changes here; the file edit and the store are left as they were.
    Show({false, "not in the Voices folder",
          "The file must lie in the Voices folder (" + store_.VoicesDir().string() + ")"});
    return;
  }
  file_->setText(Q(name));
}

void AddServiceDialog::SelectAirport(int index) {
  // Index -1 (no selection) and any index past the list are ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= airfields_.size()) return;
  const Airfield& a = airfields_[static_cast<std::size_t>(index)];
  // Choosing the kLatLong entry leaves the location edits as they were typed.
  if (a.code == kLatLong) return;
  lat_->setText(Fixed(a.lat));
  lon_->setText(Fixed(a.lon));
  alt_->setText(QString::number(a.alt_ft));
}

QString AddServiceDialog::Status() const { return status_->text(); }

MainWindow::MainWindow(ServiceStore& store, const std::vector<Airfield>& airfields,
                       std::function<std::uint32_t()> requests, const std::string& version, QWidget* parent)
    : QWidget(parent), store_(store), airfields_(airfields), requests_(std::move(requests)) {
  setWindowTitle(Q("Cirrovox Voice Service v" + version));
  // 98 = 62 for the banner, 16 for the counter and 20 for the button below it.
  setFixedSize(230, 98);
  auto* banner = new QLabel(this);
  banner->setPixmap(Banner());
  banner->setGeometry(0, 0, 230, 62);
  counter_ = new QLabel(this);
  counter_->setObjectName("counter");
  counter_->setGeometry(4, 62, 226, 16);
  auto* add = new QPushButton("Add Service", this);
  add->setObjectName("add_service");
  add->setGeometry(130, 78, 100, 20);
  connect(add, &QPushButton::clicked, this, [this] { OpenDialog(); });
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { Refresh(); });
  timer->start(500);
  Refresh();
}

void MainWindow::Refresh() {
  counter_->setText(QString::asprintf("Radio requests reveived: %u", static_cast<unsigned>(requests_())));
}

// Every dialog shares last_ and is deleted when closed; a modal one has been closed by the time
// exec returns, so no pointer is handed back, while a modeless one is returned for the caller to
// drive.
AddServiceDialog* MainWindow::OpenDialog(bool modal) {
  auto* dialog = new AddServiceDialog(store_, airfields_, last_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (modal) {
    dialog->exec();
    return nullptr;
  }
  dialog->show();
  return dialog;
}

}  // namespace cv::voiced
