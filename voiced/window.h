// cvvoiced's window: the banner, the count of requests received and the
// "Add Service" dialog (airport list, browse for a file, add voice, add
// ATIS). A thin front: what a service needs is checked by the core
// (voiced/admin.h) and the dialog shows its words.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "voiced/admin.h"
#include "voiced/store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace cv::voiced {

class AddServiceDialog : public QDialog {
 public:
  // `fields`: the values shown on opening, and where the last ones are kept.
  AddServiceDialog(ServiceStore& store, const std::vector<Airfield>& airfields, DialogFields& fields,
                   QWidget* parent = nullptr);

  // What the buttons do (the tests press them too).
  void AddVoice();
  void AddAtis();
  void Browse();
  // Takes a chosen file: its name when it lies in the Voices folder.
  void ChooseFile(const QString& path);
  void SelectAirport(int index);
  // The last outcome, as the dialog shows it.
  QString Status() const;

 private:
  void Collect();
  void Show(const AddOutcome& outcome);

  ServiceStore& store_;
  const std::vector<Airfield>& airfields_;
  DialogFields& fields_;
  QLineEdit *frequency_, *metar_, *letter_, *file_, *lat_, *lon_, *alt_;
  QRadioButton *am_, *fm_;
  QComboBox* airport_;
  QLabel* status_;
};

class MainWindow : public QWidget {
 public:
  // `requests`: the count of requests received, read twice a second.
  MainWindow(ServiceStore& store, const std::vector<Airfield>& airfields, std::function<std::uint32_t()> requests,
             const std::string& version, QWidget* parent = nullptr);

  // Opens the "Add Service" dialog (modal when `modal`).
  AddServiceDialog* OpenDialog(bool modal = true);
  void Refresh();

 private:
  ServiceStore& store_;
  const std::vector<Airfield>& airfields_;
  std::function<std::uint32_t()> requests_;
  DialogFields last_;
  QLabel* counter_;
};

}  // namespace cv::voiced
