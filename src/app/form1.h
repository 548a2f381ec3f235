// TForm1, the main window: the job list, the options of a run (target folder, colour mode,
// resolution), Run and Stop, the remembered folders, the skin chooser and the about box.
#pragma once

#include "batch/joblist.h"
#include "batch/run.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTableView;

namespace vellumor {

class TSkinData;
class TJobListModel;

inline constexpr const char* kResolutions[] = {"75", "100", "150", "200", "250", "300"};

// Filter of the Add Files dialog: description and patterns, entries and parts separated by "|".
inline constexpr const char* kAddFilesFilter =
    "All PostScript files (PS, EPS, PDF, AI, PRN)|*.ps;*.eps;*.pdf;*.ai;*.prn|"
    "PostScript (PS)|*.ps|"
    "Encapsulated PostScript (EPS)|*.eps|"
    "Portable document format (PDF)|*.pdf|"
    "Adobe Illustrator (AI)|*.ai;|"
    "Printer files (PRN)|*.prn;|"
    "All Files (*.*)|*.*";

// Where the remembered folders live: organisation, application, and the section of the two values.
inline constexpr const char* kSettingsOrganization = "Quorvia Software";
inline constexpr const char* kSettingsApplication = "Vellumor";

// The program's icon.
QIcon ApplicationIcon();

// The folder used when nothing is remembered: the user's home folder, with a trailing separator.
QString DefaultFolder();

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The window that shows the about box (BitBtn7Click); set at start-up.
    void SetAboutBox(QWidget* aboutBox) { aboutBox_ = aboutBox; }
    // The viewer: each converted output path is appended to its list of converted files, and it is
    // shown when the user wants to see them after a run.
    void SetViewer(std::function<void(const QString&)> appendConverted, std::function<void()> showViewer);

    TSkinData& SkinData() { return *bsSkinData1; }
    TJobList& Jobs() { return jobs_; }
    TJobListModel& JobModel() { return *model_; }
    // Adds files by the rules of Add Files (files given on the command line or dropped on the list):
    // relative paths are taken from the current folder; files that are not PostScript, EPS, PDF, AI
    // or PRN documents, and paths that are not files, are named in one message and not added.
    void AddInputFiles(const QStringList& files);
    // True from the start of a run until its last event has been handled.
    bool Running() const { return running_; }

    // How conversions run (the number of conversions at once, the time limit, the worker program);
    // the device, the resolution and the target folder are filled in by each run.
    TRunOptions RunOptions;

    // Fields (the remembered folders, the options of the next run).
    QString InputPath;
    QString OutputPath;
    QString DeviceName;
    QString ResolutionText;
    bool StopRequested = false;

public slots:
    void Button1Click();  // Add Files
    void BitBtn4Click();  // Remove
    void BitBtn10Click(); // Sort List
    void BitBtn5Click();  // Clear List
    void Button3Click();  // Run
    void Button4Click();  // Stop
    void BitBtn8Click();  // Target Path
    void ComboBox1Change();
    void ComboBox2Change();
    void BitBtn7Click();  // About
    void BitBtn9Click();  // Exit
    void LoadSkin1Click();

signals:
    // A run has ended and its closing question has been answered.
    void RunFinished(const vellumor::TRunResult& result);
    // The window was closed (which ends the application).
    void Closed();

public:
    void LoadSettings();
    void SaveSettings();
    bool ConfirmOverwrites();
    void ConvertJobs();

    // Controls, named as the window layout names them.
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn4 = nullptr;
    QPushButton* BitBtn10 = nullptr;
    QPushButton* BitBtn5 = nullptr;
    QPushButton* BitBtn7 = nullptr;
    QTableView* ListView_Files = nullptr;
    QPushButton* BitBtn8 = nullptr;
    QLineEdit* ComboBox_Dir_Target = nullptr;
    QLabel* bsSkinStdLabel2 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QLabel* bsSkinStdLabel1 = nullptr;
    QComboBox* ComboBox2 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QPushButton* BitBtn3 = nullptr;
    QProgressBar* CGauge11 = nullptr;
    // What the run is doing: the document and page being converted, or that it is stopping.
    QLabel* RunStatus = nullptr;
    QPushButton* SkinButton = nullptr; // "Skin...": the skin chooser, also on the window's context menu
    QPushButton* BitBtn9 = nullptr;
    QMenu* bsSkinPopupMenu2 = nullptr;
    QAction* LoadSkin1 = nullptr;
    TSkinData* bsSkinData1 = nullptr;
    QSystemTrayIcon* bsTrayIcon1 = nullptr; // shown while the window is minimized to the tray

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class TWindowPrompt;
    class TWindowObserver;

    void BuildControls();
    void SetRunning(bool running);
    void HandleRunFinished(const TRunResult& result);
    // A row began (page 0) or a page of it was converted: the status line and the progress across
    // every running document.
    void HandleJobPage(size_t row, int page, int total);
    void HandleJobEnded(size_t row);

    TJobList jobs_;
    TJobListModel* model_ = nullptr;
    std::unique_ptr<TWindowPrompt> runPrompt_;
    std::unique_ptr<TWindowObserver> runObserver_;
    std::unique_ptr<TConversionRun> run_;
    bool running_ = false;
    int stopPresses_ = 0;             // Stop presses during the current run
    std::vector<double> rowProgress_; // 0..1 per row of the current run

    QWidget* aboutBox_ = nullptr;
    std::function<void(const QString&)> appendConverted_;
    std::function<void()> showViewer_;
};

} // namespace vellumor
