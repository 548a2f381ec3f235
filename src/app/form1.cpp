#include "app/form1.h"

#include "app/joblistmodel.h"
#include "app/prompt.h"
#include "app/skins.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>

// The icon lives in a resource file of a static library: make sure the linker keeps it.
static void InitAppResources() { Q_INIT_RESOURCE(app); }

namespace vellumor {

QIcon ApplicationIcon() {
    InitAppResources();
    return QIcon(QStringLiteral(":/app/vellumor.png"));
}

QString DefaultFolder() {
    QString home = QDir::homePath();
    if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');
    return home;
}

namespace {
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QStyle::StandardPixmap icon, int x,
                        int y) {
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(x, y, 89, 25);
    button->setProperty("skinIcon", int(icon));
    button->setIconSize(QSize(14, 14));
    return button;
}

std::string ToPath(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
} // namespace

// The run's questions and messages, shown through the window's prompt.
class TForm1::TWindowPrompt : public TRunPrompt {
public:
    explicit TWindowPrompt(TForm1& form) : form_(form) {}
    void ShowMessage(const std::string& text) override { Prompt().Message(&form_, FromPath(text)); }
    TOverwriteAnswer AskOverwrite(const std::string&, const std::string& text) override {
        return Prompt().AskOverwrite(&form_, FromPath(text));
    }
    bool AskViewConverted(const std::string& text) override { return Prompt().AskYesNo(&form_, FromPath(text)); }
    void ShowError(const std::string& caption, const std::string& text) override {
        Prompt().Error(&form_, FromPath(caption), FromPath(text));
    }

private:
    TForm1& form_;
};

// Events of the run arrive on the engine's thread; each one is handed to the window's thread and
// handled there, in the order the engine sent them.
class TForm1::TWindowObserver : public TRunObserver {
public:
    explicit TWindowObserver(TForm1& form) : form_(form) {}
    void OnProgress(int percent) override {
        Post([f = &form_, percent] { f->CGauge11->setValue(percent); });
    }
    void OnJobDone(size_t, const std::string& outputPath) override {
        Post([f = &form_, path = FromPath(outputPath)] {
            if (f->appendConverted_) f->appendConverted_(path);
            f->model_->RefreshMarks();
        });
    }
    void OnJobFailed(size_t, const std::string&) override {
        Post([f = &form_] { f->model_->RefreshMarks(); });
    }
    void OnDoneMarksCleared() override {
        Post([f = &form_] { f->model_->RefreshMarks(); });
    }
    void OnRunFinished(const TRunResult& result) override {
        Post([f = &form_, result] { f->HandleRunFinished(result); });
    }

private:
    template <typename F>
    void Post(F&& f) {
        QMetaObject::invokeMethod(&form_, std::forward<F>(f), Qt::QueuedConnection);
    }
    TForm1& form_;
};

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vellumor"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(555, 324);
    setWindowIcon(ApplicationIcon());
    bsSkinData1 = new TSkinData(this);
    model_ = new TJobListModel(jobs_, this);
    runPrompt_ = std::make_unique<TWindowPrompt>(*this);
    runObserver_ = std::make_unique<TWindowObserver>(*this);
    run_ = std::make_unique<TConversionRun>(jobs_, *runPrompt_, runObserver_.get());
    BuildControls();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    InputPath.clear();
    OutputPath.clear();
    DeviceName.clear();
    ResolutionText.clear();
    LoadSettings();
    StopRequested = false;
    DeviceName = QStringLiteral("tiffg4");
    ResolutionText = QStringLiteral("300");
    ComboBox_Dir_Target->setText(OutputPath);
}

TForm1::~TForm1() {
    // A run in progress is stopped and waited for while the window is still whole; events it posted
    // afterwards die with the window.
    run_.reset();
}

void TForm1::BuildControls() {
    BitBtn1 = MakeButton(this, "BitBtn1", " Add Files", QStyle::SP_FileIcon, 8, 8);
    BitBtn4 = MakeButton(this, "BitBtn4", " Remove", QStyle::SP_TrashIcon, 120, 8);
    BitBtn10 = MakeButton(this, "BitBtn10", " Sort List", QStyle::SP_ArrowDown, 232, 8);
    BitBtn5 = MakeButton(this, "BitBtn5", " Clear List", QStyle::SP_DialogResetButton, 344, 8);
    BitBtn7 = MakeButton(this, "BitBtn7", " About", QStyle::SP_MessageBoxInformation, 456, 8);

    ListView_Files = new QTableView(this);
    ListView_Files->setObjectName(QStringLiteral("ListView_Files"));
    ListView_Files->setGeometry(8, 44, 537, 153);
    ListView_Files->setShowGrid(true);
    ListView_Files->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView_Files->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView_Files->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView_Files->setWordWrap(false);
    ListView_Files->setCornerButtonEnabled(false);
    ListView_Files->verticalHeader()->hide();
    ListView_Files->verticalHeader()->setDefaultSectionSize(18);
    ListView_Files->setModel(model_);
    ListView_Files->horizontalHeader()->setMinimumSectionSize(20);
    ListView_Files->horizontalHeader()->setDefaultSectionSize(40);
    ListView_Files->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c + 1 < TJobListModel::ColumnCount; ++c)
        ListView_Files->setColumnWidth(c, TJobListModel::ColumnWidth(c));

    ListView_Files->horizontalHeader()->setHighlightSections(false);
    ListView_Files->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListView_Files->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    BitBtn8 = MakeButton(this, "BitBtn8", " Target Path", QStyle::SP_DirOpenIcon, 8, 208);
    ComboBox_Dir_Target = new QLineEdit(this);
    ComboBox_Dir_Target->setObjectName(QStringLiteral("ComboBox_Dir_Target"));
    ComboBox_Dir_Target->setGeometry(120, 210, 425, 18);

    bsSkinStdLabel2 = new QLabel(QStringLiteral("Target color mode:"), this);
    bsSkinStdLabel2->setObjectName(QStringLiteral("bsSkinStdLabel2"));
    bsSkinStdLabel2->setGeometry(8, 250, 110, 16);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(120, 248, 120, 20);
    for (const TColorMode& mode : kColorModes) ComboBox1->addItem(QString::fromLatin1(mode.Caption));
    ComboBox1->setCurrentText(QStringLiteral("1-bit G4 fax"));

    bsSkinStdLabel1 = new QLabel(QStringLiteral("Target resolution (dpi):"), this);
    bsSkinStdLabel1->setObjectName(QStringLiteral("bsSkinStdLabel1"));
    bsSkinStdLabel1->setGeometry(296, 250, 126, 16);
    ComboBox2 = new QComboBox(this);
    ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
    ComboBox2->setGeometry(424, 248, 120, 20);
    for (const char* dpi : kResolutions) ComboBox2->addItem(QString::fromLatin1(dpi));
    ComboBox2->setCurrentText(QStringLiteral("300"));

    BitBtn2 = MakeButton(this, "BitBtn2", " Run", QStyle::SP_MediaPlay, 8, 288);
    BitBtn3 = MakeButton(this, "BitBtn3", " Stop", QStyle::SP_MediaStop, 120, 288);
    CGauge11 = new QProgressBar(this);
    CGauge11->setObjectName(QStringLiteral("CGauge11"));
    CGauge11->setGeometry(232, 290, 201, 18);
    CGauge11->setRange(0, 100);
    CGauge11->setValue(0);
    CGauge11->setToolTip(QStringLiteral("Progress"));
    BitBtn9 = MakeButton(this, "BitBtn9", " Exit", QStyle::SP_DialogCloseButton, 456, 288);

    // The window's own menu: a separator, "Load skin...", a separator; opened from anywhere on the
    // window with the context-menu gesture.
    bsSkinPopupMenu2 = new QMenu(this);
    bsSkinPopupMenu2->setObjectName(QStringLiteral("bsSkinPopupMenu2"));
    bsSkinPopupMenu2->addSeparator();
    LoadSkin1 = bsSkinPopupMenu2->addAction(QStringLiteral("Load skin..."));
    LoadSkin1->setObjectName(QStringLiteral("LoadSkin1"));
    bsSkinPopupMenu2->addSeparator();
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { bsSkinPopupMenu2->popup(mapToGlobal(pos)); });

    // Button pictures follow the skin.
    const auto paintIcons = [this](int skin) {
        for (QPushButton* button : findChildren<QPushButton*>()) {
            const QVariant icon = button->property("skinIcon");
            if (!icon.isValid()) continue;
            button->setIcon(SkinIcon(skin, style()->standardIcon(QStyle::StandardPixmap(icon.toInt())),
                                     button->iconSize()));
        }
    };
    paintIcons(bsSkinData1->SkinIndex());
    connect(bsSkinData1, &TSkinData::SkinChanged, this, paintIcons);

    // Minimizing puts the window into the tray where there is one; a click on the icon brings it back.
    bsTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    bsTrayIcon1->setObjectName(QStringLiteral("bsTrayIcon1"));
    bsTrayIcon1->setToolTip(QStringLiteral("Vellumor"));
    connect(bsTrayIcon1, &QSystemTrayIcon::activated, this, [this] {
        bsTrayIcon1->hide();
        showNormal();
        activateWindow();
    });

    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(BitBtn4, &QPushButton::clicked, this, &TForm1::BitBtn4Click);
    connect(BitBtn10, &QPushButton::clicked, this, &TForm1::BitBtn10Click);
    connect(BitBtn5, &QPushButton::clicked, this, &TForm1::BitBtn5Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(BitBtn8, &QPushButton::clicked, this, &TForm1::BitBtn8Click);
    connect(ComboBox1, &QComboBox::currentTextChanged, this, &TForm1::ComboBox1Change);
    connect(ComboBox2, &QComboBox::currentTextChanged, this, &TForm1::ComboBox2Change);
    connect(BitBtn7, &QPushButton::clicked, this, &TForm1::BitBtn7Click);
    connect(BitBtn9, &QPushButton::clicked, this, &TForm1::BitBtn9Click);
    connect(LoadSkin1, &QAction::triggered, this, &TForm1::LoadSkin1Click);
}

void TForm1::SetViewer(std::function<void(const QString&)> appendConverted, std::function<void()> showViewer) {
    appendConverted_ = std::move(appendConverted);
    showViewer_ = std::move(showViewer);
}

void TForm1::LoadSettings() {
    QSettings settings(QString::fromLatin1(kSettingsOrganization), QString::fromLatin1(kSettingsApplication));
    settings.beginGroup(QStringLiteral("Options"));
    InputPath = settings.value(QStringLiteral("InputPath"), DefaultFolder()).toString();
    OutputPath = settings.value(QStringLiteral("OutputPath"), DefaultFolder()).toString();
    settings.endGroup();
}

void TForm1::SaveSettings() {
    QSettings settings(QString::fromLatin1(kSettingsOrganization), QString::fromLatin1(kSettingsApplication));
    settings.beginGroup(QStringLiteral("Options"));
    settings.setValue(QStringLiteral("InputPath"), InputPath);
    settings.setValue(QStringLiteral("OutputPath"), OutputPath);
    settings.endGroup();
    settings.sync();
}

void TForm1::ComboBox1Change() {
    const QString text = ComboBox1->currentText();
    for (const TColorMode& mode : kColorModes) {
        if (text == QLatin1String(mode.Caption)) {
            DeviceName = QString::fromLatin1(mode.Device);
            return;
        }
    }
}

void TForm1::ComboBox2Change() { ResolutionText = ComboBox2->currentText(); }

void TForm1::BitBtn8Click() {
    const std::optional<QString> folder = Prompt().SelectFolder(this, QStringLiteral("Select folder"), DefaultFolder());
    if (!folder) return;
    ComboBox_Dir_Target->setText(*folder);
    OutputPath = *folder;
    SaveSettings();
}

void TForm1::BitBtn7Click() {
    if (auto* dialog = qobject_cast<QDialog*>(aboutBox_)) dialog->exec();
}

void TForm1::BitBtn9Click() { close(); }

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable()) {
        bsTrayIcon1->show();
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit Closed();
}

void TForm1::LoadSkin1Click() {
    const std::optional<int> chosen =
        Prompt().SelectSkin(this, QStringLiteral("Select skin"), SkinNames(), bsSkinData1->SkinIndex());
    if (chosen) bsSkinData1->SetSkinIndex(*chosen);
}

void TForm1::Button1Click() {
    if (running_) return;
    TOpenFilesRequest request;
    request.title = QStringLiteral("Open file");
    request.initialDir = InputPath;
    request.filter = QString::fromLatin1(kAddFilesFilter);
    request.filterIndex = 0;
    const QStringList files = Prompt().OpenFiles(this, request);
    if (!files.isEmpty()) {
        const QString& first = files.front();
        InputPath = first.left(first.lastIndexOf(QLatin1Char('/')) + 1);
        SaveSettings();
        std::vector<std::string> paths;
        paths.reserve(static_cast<size_t>(files.size()));
        for (const QString& file : files) paths.push_back(ToPath(file));
        jobs_.AddFiles(paths);
    }
    jobs_.AssignOutputNames();
    model_->Refresh();
}

void TForm1::BitBtn4Click() {
    if (running_) return;
    std::vector<size_t> rows;
    for (const QModelIndex& index : ListView_Files->selectionModel()->selectedRows())
        rows.push_back(static_cast<size_t>(index.row()));
    if (rows.empty()) return;
    jobs_.RemoveRows(rows);
    model_->Refresh();
}

void TForm1::BitBtn10Click() {
    if (running_ || jobs_.Count() == 0) return;
    jobs_.Sort();
    model_->Refresh();
}

void TForm1::BitBtn5Click() {
    if (running_) return;
    jobs_.Clear();
    model_->Refresh();
}

bool TForm1::ConfirmOverwrites() {
    const std::string folder = ToPath(ComboBox_Dir_Target->text());
    if (!folder.empty()) CGauge11->setValue(0); // the marks are reset before the questions
    const bool go = run_->ConfirmOverwrites(folder);
    model_->RefreshMarks();
    return go;
}

void TForm1::ConvertJobs() {
    StopRequested = false;
    CGauge11->setValue(0);
    TRunOptions options = RunOptions;
    options.TargetFolder = ToPath(ComboBox_Dir_Target->text());
    options.DeviceName = DeviceName.toStdString();
    options.ResolutionText = ResolutionText.toStdString();
    SetRunning(true);
    if (!run_->Start(options)) SetRunning(false);
}

void TForm1::Button3Click() {
    if (running_) return;
    if (ConfirmOverwrites()) ConvertJobs();
}

void TForm1::Button4Click() {
    StopRequested = true;
    if (running_) run_->Stop();
}

void TForm1::SetRunning(bool running) {
    running_ = running;
    for (QWidget* control : std::initializer_list<QWidget*>{BitBtn1, BitBtn4, BitBtn10, BitBtn5, BitBtn2, BitBtn8,
                                                            ComboBox1, ComboBox2})
        control->setEnabled(!running);
}

void TForm1::HandleRunFinished(const TRunResult& result) {
    run_->Wait();
    CGauge11->setValue(result.Progress);
    model_->RefreshMarks();
    StopRequested = false;
    SetRunning(false);
    if (result.End == TRunEnd::Failed) {
        // The error that left the run, shown as the application shows every error of a command.
        QString message = FromPath(result.Error);
        if (message.isEmpty() && !result.Failures.empty()) message = FromPath(result.Failures.front().Message);
        Prompt().ShowException(message);
    } else if (run_->AskClosingQuestion(result) && showViewer_) {
        showViewer_();
    }
    emit RunFinished(result);
}

} // namespace vellumor
