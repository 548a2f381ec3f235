/*
 * Runs the main window: it edits the job list, starts and stops a conversion run over it and shows
 * how far the run is. The button handlers change jobs_ and then refresh the table's model. A run
 * is started from the window's fields, and its events come back through the observer as queued
 * calls to the Handle methods, so the controls are touched on the window's thread. The flag
 * running_ ties this together: it is set before the run starts, locks the list against changes and
 * is cleared when the finish event is handled.
 */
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
#include <QDropEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QUrl>
#include <QFileInfo>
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

#include <algorithm>

// The icon lives in a resource file of a static library: make sure the linker keeps it.
static void InitAppResources() { Q_INIT_RESOURCE(app); }

namespace vellumor {

QIcon ApplicationIcon() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, hence the helper at global scope. It must
    // run before the resource path below is looked up.
    InitAppResources();
    return QIcon(QStringLiteral(":/app/vellumor.png"));
}

QString DefaultFolder() {
    QString home = QDir::homePath();
    // The slash is added just when missing, so a home folder that is the root stays "/". Paths
    // kept in InputPath end in a slash as well.
    if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');
    return home;
}

namespace {
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QStyle::StandardPixmap icon, int x,
                        int y) {
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(x, y, 89, 25);
    // The icon is not set here: its number is stored on the button, and paintIcons in
    // BuildControls turns it into a picture in the colours of the current skin.
    button->setProperty("skinIcon", int(icon));
    button->setIconSize(QSize(14, 14));
    return button;
}

// Paths cross to the conversion code as bytes in the system's file name encoding. FromPath is the
// way back and is also used for whole messages, since these can contain such paths.
std::string ToPath(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// Documents that were converted but not whole: which ones and why in the box, the interpreter's lines
// behind its details.
void ShowConvertedWithErrors(QWidget* parent, const std::vector<TJobFailure>& withErrors) {
    const QString said = QStringLiteral("\nThe interpreter said:");
    QStringList reasons, details;
    for (const auto& e : withErrors) {
        const QString message = FromPath(e.Message);
        const qsizetype cut = message.indexOf(said);
        // Without the marker the whole message is the reason. With it, the text before the marker
        // is, and because the marker starts with the line break the reason does not end in an
        // empty line.
        reasons << (cut < 0 ? message : message.left(cut));
        if (cut >= 0) {
            QStringList lines = message.mid(cut + said.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (QString& line : lines) line = line.trimmed();
            // The plus binds before the shift, so one heading with the input's path is added,
            // followed by the lines that belong to it.
            details << FromPath(e.InputPath) + QLatin1Char(':') << lines;
        }
    }
    Prompt().ShowDetailedError(parent, reasons.join(QLatin1Char('\n')), details.join(QLatin1Char('\n')));
}
} // namespace

// The run's questions and messages, shown through the window's prompt.
class TForm1::TWindowPrompt : public TRunPrompt {
public:
    // Unlike the observer, this passes nothing to another thread: the run needs the answer as a
    // return value, so each call goes straight to the prompt. The two calls below that ask
    // questions, ConfirmOverwrites and AskClosingQuestion, are made from the window's own
    // handlers.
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
        // While a run goes on the bar only moves forward (the pages of later documents may already
        // have moved it further than the documents finished in list order).
        Post([f = &form_, percent] {
            // Zero passes the test so that the bar can be reset. With the bar at 40 from page
            // events, a report of 33 is dropped during a run and one of 50 is shown.
            if (percent == 0 || !f->running_ || percent > f->CGauge11->value()) f->CGauge11->setValue(percent);
        });
    }
    void OnJobStarted(size_t row) override {
        // Page 0 of 0 means that no page is known yet: HandleJobPage then names the document in
        // the status line and leaves the bar alone.
        Post([f = &form_, row] { f->HandleJobPage(row, 0, 0); });
    }
    void OnJobPage(size_t row, int page, int total) override {
        Post([f = &form_, row, page, total] { f->HandleJobPage(row, page, total); });
    }
    void OnJobDone(size_t row, const std::string& outputPath) override {
        // The path is converted into a string owned by the posted call, because the reference may
        // be gone by the time the window handles it.
        Post([f = &form_, row, path = FromPath(outputPath)] {
            // Empty until SetViewer has been called; the conversion itself does not depend on a
            // viewer.
            if (f->appendConverted_) f->appendConverted_(path);
            f->model_->RefreshMarks();
            f->HandleJobEnded(row);
        });
    }
    // The error text is not used here; failures are shown from the run's result when
    // HandleRunFinished gets it.
    void OnJobFailed(size_t row, const std::string&) override {
        Post([f = &form_, row] {
            f->model_->RefreshMarks();
            f->HandleJobEnded(row);
        });
    }
    void OnDoneMarksCleared() override {
        Post([f = &form_] { f->model_->RefreshMarks(); });
    }
    void OnRunFinished(const TRunResult& result) override {
        // The result is captured by value, so the handler does not depend on the engine keeping
        // its own copy alive.
        Post([f = &form_, result] { f->HandleRunFinished(result); });
    }

private:
    template <typename F>
    void Post(F&& f) {
        // Queued even if the sender is already on the window's thread, so a handler runs from the
        // event loop and not in the middle of the engine's call.
        QMetaObject::invokeMethod(&form_, std::forward<F>(f), Qt::QueuedConnection);
    }
    TForm1& form_;
};

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vellumor"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // The layout's size is where the window starts and the smallest it gets; the list takes what the
    // window grows by.
    resize(555, 324);
    setMinimumSize(555, 324);
    setWindowIcon(ApplicationIcon());
    // The order matters from here on: BuildControls needs the skin data and the model, the model
    // needs jobs_, and the run is handed the prompt and the observer, so those two are made before
    // it.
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
    // Has to come before the target box is filled below, since it supplies OutputPath.
    LoadSettings();
    StopRequested = false;
    // BuildControls picks the first colour mode and resolution before it connects the boxes'
    // signals, so the change handlers have not run. These two values are therefore set by hand and
    // must match the captions chosen there, "1-bit G4 fax" and "300".
    DeviceName = QStringLiteral("tiffg4");
    ResolutionText = QStringLiteral("300");
    ComboBox_Dir_Target->setText(OutputPath);
}

TForm1::~TForm1() {
    // A run in progress is stopped and waited for while the window is still whole; events it posted
    // afterwards die with the window.
    run_.reset();
}

// Positions are those of the 555 by 324 window. The resize handler places many of these controls
// again from the same numbers, so a control that is moved here must be moved there too.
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
    // Whole rows are selected because the Remove handler asks for selectedRows, which leaves out
    // rows that are only partly selected.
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
    // Stops before the last column, which stretches over the width that is left.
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
    // The captions double as keys: ComboBox1Change finds the device by comparing the shown text
    // with this same table, so two modes must not share a caption.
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
    RunStatus = new QLabel(this);
    RunStatus->setObjectName(QStringLiteral("RunStatus"));
    RunStatus->setGeometry(8, 270, 440, 16);
    SkinButton = new QPushButton(QStringLiteral("Skin..."), this);
    SkinButton->setObjectName(QStringLiteral("SkinButton"));
    SkinButton->setGeometry(456, 269, 89, 17);
    SkinButton->setToolTip(QStringLiteral("Load skin..."));
    // The status line contains file names; as plain text, a name that looks like markup is shown
    // as it is.
    RunStatus->setTextFormat(Qt::PlainText);

    // The window's own menu: a separator, "Load skin...", a separator; opened from anywhere on the
    // window with the context-menu gesture.
    bsSkinPopupMenu2 = new QMenu(this);
    bsSkinPopupMenu2->setObjectName(QStringLiteral("bsSkinPopupMenu2"));
    bsSkinPopupMenu2->addSeparator();
    LoadSkin1 = bsSkinPopupMenu2->addAction(QStringLiteral("Load skin..."));
    LoadSkin1->setObjectName(QStringLiteral("LoadSkin1"));
    bsSkinPopupMenu2->addSeparator();
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The position arrives in the window's coordinates, while a popup is placed in screen
    // coordinates.
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { bsSkinPopupMenu2->popup(mapToGlobal(pos)); });

    // Button pictures follow the skin.
    const auto paintIcons = [this](int skin) {
        // Searches the window's children at the moment of the call, so buttons added later are
        // picked up at the next skin change. Buttons without the stored icon number, such as
        // SkinButton, are left as they are.
        for (QPushButton* button : findChildren<QPushButton*>()) {
            const QVariant icon = button->property("skinIcon");
            if (!icon.isValid()) continue;
            button->setIcon(SkinIcon(skin, style()->standardIcon(QStyle::StandardPixmap(icon.toInt())),
                                     button->iconSize()));
        }
    };
    // Called once by hand for the first pictures, after the buttons exist; the connection below
    // covers later skin changes.
    paintIcons(bsSkinData1->SkinIndex());
    connect(bsSkinData1, &TSkinData::SkinChanged, this, paintIcons);

    // Minimizing puts the window into the tray where there is one; a click on the icon brings it back.
    bsTrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    bsTrayIcon1->setObjectName(QStringLiteral("bsTrayIcon1"));
    bsTrayIcon1->setToolTip(QStringLiteral("Vellumor"));
    connect(bsTrayIcon1, &QSystemTrayIcon::activated, this, [this] {
        bsTrayIcon1->hide();
        // Besides making the window visible, showNormal takes it out of the minimized state it was
        // hidden in.
        showNormal();
        activateWindow();
    });

    // Files dropped on the job list are added like chosen ones; Delete removes the selected jobs.
    ListView_Files->setAcceptDrops(true);
    ListView_Files->viewport()->setAcceptDrops(true);
    // A scroll area gets its drag and drop events on the viewport, so the filter watches that and
    // not the table itself.
    ListView_Files->viewport()->installEventFilter(this);
    auto* removeKey = new QAction(QStringLiteral("Remove"), ListView_Files);
    removeKey->setObjectName(QStringLiteral("RemoveSelected"));
    removeKey->setShortcut(QKeySequence::Delete);
    // Limits the key to the list and its children, so Delete in the target folder box still
    // deletes text.
    removeKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    ListView_Files->addAction(removeKey);
    connect(removeKey, &QAction::triggered, this, &TForm1::BitBtn4Click);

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
    connect(SkinButton, &QPushButton::clicked, this, &TForm1::LoadSkin1Click);

    // Tab goes through the controls as the window reads: row by row, left to right.
    const QList<QWidget*> order{BitBtn1, BitBtn4, BitBtn10, BitBtn5,  BitBtn7,    ListView_Files, BitBtn8,
                                ComboBox_Dir_Target, ComboBox1, ComboBox2, SkinButton, BitBtn2, BitBtn3, BitBtn9};
    // Each step links one neighbouring pair, so the 14 controls need 13 calls and the loop stops
    // one short of the end.
    for (qsizetype i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

// Both functions may be empty and are tested before use. The first gets the path of each finished
// document, the second runs after a yes to the closing question; both are called on the window's
// thread.
void TForm1::SetViewer(std::function<void(const QString&)> appendConverted, std::function<void()> showViewer) {
    appendConverted_ = std::move(appendConverted);
    showViewer_ = std::move(showViewer);
}

void TForm1::LoadSettings() {
    QSettings settings(QString::fromLatin1(kSettingsOrganization), QString::fromLatin1(kSettingsApplication));
    settings.beginGroup(QStringLiteral("Options"));
    // On a first start, with nothing stored, both folders fall back to the home folder.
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
    // Writes the values out now instead of leaving it to a later moment chosen by QSettings.
    settings.sync();
}

void TForm1::ComboBox1Change() {
    const QString text = ComboBox1->currentText();
    for (const TColorMode& mode : kColorModes) {
        // A text that matches no caption leaves the previous device in place.
        if (text == QLatin1String(mode.Caption)) {
            DeviceName = QString::fromLatin1(mode.Device);
            return;
        }
    }
}

void TForm1::ComboBox2Change() { ResolutionText = ComboBox2->currentText(); }

void TForm1::BitBtn8Click() {
    const std::optional<QString> folder = Prompt().SelectFolder(this, QStringLiteral("Select folder"), DefaultFolder());
    // No value means that the dialog was cancelled; the box, OutputPath and the stored settings
    // then stay as they were.
    if (!folder) return;
    ComboBox_Dir_Target->setText(*folder);
    OutputPath = *folder;
    SaveSettings();
}

void TForm1::BitBtn7Click() {
    // The cast gives null for a missing box or one that is not a dialog, and the click then does
    // nothing.
    if (auto* dialog = qobject_cast<QDialog*>(aboutBox_)) dialog->exec();
}

// Goes through closeEvent like the title bar's button, so Closed is sent for both.
void TForm1::BitBtn9Click() { close(); }

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Without a tray the window stays minimized in the usual way, as a hidden window would have no
    // icon to bring it back. The hide below is queued so that it runs after this state change has
    // been handled.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable()) {
        bsTrayIcon1->show();
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The base class handles the event first, so a refused close sends no signal.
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
        // Keeps the text up to and including the last slash: in "/docs/a.pdf" that slash is at
        // index 5, so the first 6 characters, "/docs/", are kept. This folder is where the next
        // dialog opens.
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

void TForm1::AddInputFiles(const QStringList& files) {
    // Dropped files and those from the command line both come through here. During a run they are
    // ignored without a message.
    if (running_ || files.isEmpty()) return;
    static const QStringList kInputSuffixes{QStringLiteral("ps"), QStringLiteral("eps"), QStringLiteral("pdf"),
                                            QStringLiteral("ai"), QStringLiteral("prn")};
    std::vector<std::string> paths;
    QStringList refused;
    QString firstFolder;
    for (const QString& file : files) {
        const QFileInfo info(file);
        // The suffix is the part after the last dot and its case does not matter: "Scan.PDF" is
        // taken, "scan.pdf.txt" is refused. Folders and missing files are refused too.
        if (!info.isFile() || !kInputSuffixes.contains(info.suffix().toLower())) {
            refused << QDir::toNativeSeparators(file);
            continue;
        }
        // The first accepted file decides the folder, even if refused ones came before it.
        if (firstFolder.isEmpty()) firstFolder = info.absolutePath() + QLatin1Char('/');
        // Made absolute so that the job still points to the same file if the current folder
        // changes.
        paths.push_back(ToPath(info.absoluteFilePath()));
    }
    if (!paths.empty()) {
        InputPath = firstFolder;
        SaveSettings();
        jobs_.AddFiles(paths);
        model_->Refresh();
    }
    // Comes after the good files were added, so one wrong file does not hold back the others.
    if (!refused.isEmpty())
        Prompt().Message(this, QStringLiteral("These files were not added: they are not PostScript, EPS, PDF, AI "
                                              "or PRN documents:\n") +
                                   refused.join(QLatin1Char('\n')));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListView_Files->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // Drag enter and drag move events derive from QDropEvent, so one cast serves both
            // cases. Returning true keeps the table's own drag handling from seeing them.
            auto* drag = static_cast<QDropEvent*>(event);
            if (!running_ && drag->mimeData()->hasUrls()) drag->acceptProposedAction();
            else drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            QStringList files;
            // An address that is not a local file is passed on as text; it fails the file test in
            // AddInputFiles and so appears in the list of refused files.
            for (const QUrl& url : drop->mimeData()->urls())
                files << (url.isLocalFile() ? url.toLocalFile() : url.toString());
            drop->acceptProposedAction();
            AddInputFiles(files);
            return true;
        }
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!ListView_Files) return;
    // Laid out for 555 x 324: the list stretches, the rows under it follow the bottom edge, the
    // controls at the right edge follow it.
    const int dw = std::max(0, width() - 555), dh = std::max(0, height() - 324);
    const auto place = [](QWidget* w, int x, int y, int cw, int ch) { w->setGeometry(x, y, cw, ch); };
    place(BitBtn7, 456 + dw, 8, 89, 25);
    // At 655 by 424 both dw and dh are 100: the list grows to 637 by 253, and the Run button moves
    // from y 288 to y 388.
    place(ListView_Files, 8, 44, 537 + dw, 153 + dh);
    place(BitBtn8, 8, 208 + dh, 89, 25);
    place(ComboBox_Dir_Target, 120, 210 + dh, 425 + dw, 18);
    place(bsSkinStdLabel2, 8, 250 + dh, 110, 16);
    place(ComboBox1, 120, 248 + dh, 120, 20);
    place(bsSkinStdLabel1, 296 + dw, 250 + dh, 126, 16);
    place(ComboBox2, 424 + dw, 248 + dh, 120, 20);
    place(RunStatus, 8, 270 + dh, 440 + dw, 16);
    place(SkinButton, 456 + dw, 269 + dh, 89, 17);
    place(BitBtn2, 8, 288 + dh, 89, 25);
    place(BitBtn3, 120, 288 + dh, 89, 25);
    place(CGauge11, 232, 290 + dh, 201 + dw, 18);
    place(BitBtn9, 456 + dw, 288 + dh, 89, 25);
}

void TForm1::BitBtn4Click() {
    // Needed although the button is disabled during a run, because the Delete shortcut on the list
    // still leads here. The run reports its events by row number, so rows must not shift under it.
    if (running_) return;
    std::vector<size_t> rows;
    for (const QModelIndex& index : ListView_Files->selectionModel()->selectedRows())
        rows.push_back(static_cast<size_t>(index.row()));
    if (rows.empty()) return;
    // The rows go over in one call, since removing them one by one would shift the numbers of
    // those that follow.
    jobs_.RemoveRows(rows);
    // The table shows changes to jobs_ after a refresh, so the commands that edit the list end
    // with one.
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
    // Refreshed whatever the answers were, because the marks may have been reset even if the run
    // is called off.
    model_->RefreshMarks();
    return go;
}

void TForm1::ConvertJobs() {
    StopRequested = false;
    stopPresses_ = 0;
    // One entry per job, from 0 for untouched to 1 for ended; it must match the list's length
    // because HandleJobPage averages over it.
    rowProgress_.assign(jobs_.Count(), 0.0);
    RunStatus->clear();
    CGauge11->setValue(0);
    // A copy, so the window's fields are laid over the preset options without changing them for
    // the next run.
    TRunOptions options = RunOptions;
    options.TargetFolder = ToPath(ComboBox_Dir_Target->text());
    options.DeviceName = DeviceName.toStdString();
    options.ResolutionText = ResolutionText.toStdString();
    // Set before the start because the page handler ignores events while running_ is false. If the
    // start is refused, the controls are given back here instead of in HandleRunFinished.
    SetRunning(true);
    if (!run_->Start(options)) SetRunning(false);
}

void TForm1::Button3Click() {
    if (running_) return;
    // A typed target folder that does not exist yet is made, as the command line does.
    const QString target = ComboBox_Dir_Target->text();
    // An empty target skips the creation. Missing parent folders are made as well, and a path that
    // names an existing file ends in the error below.
    if (!target.isEmpty() && !QFileInfo(target).isDir() && !QDir().mkpath(target)) {
        Prompt().Error(this, QStringLiteral("Error"),
                       QStringLiteral("The target folder %1 does not exist and could not be created.")
                           .arg(QDir::toNativeSeparators(target)));
        return;
    }
    if (ConfirmOverwrites()) ConvertJobs();
}

void TForm1::Button4Click() {
    // Set even when nothing runs; ConvertJobs clears it before the next start.
    StopRequested = true;
    if (!running_) return;
    // The first press lets the documents being converted finish; a second one ends them now.
    if (++stopPresses_ == 1) {
        RunStatus->setText(QStringLiteral("Stopping after the current document..."));
        run_->Stop();
    } else {
        RunStatus->setText(QStringLiteral("Stopping..."));
        run_->Abort();
    }
}

void TForm1::HandleJobPage(size_t row, int page, int total) {
    // Events still queued after the end or after a stop are dropped, so they cannot overwrite the
    // stopping message.
    if (!running_ || stopPresses_ > 0) return;
    // Works on a copy, so the row test and the texts below refer to the same state of the list.
    const std::vector<TJob> jobs = jobs_.Jobs();
    if (row >= jobs.size()) return;
    QString text = QStringLiteral("Converting %1 (document %2 of %3)")
                       .arg(QFileInfo(FromPath(jobs[row].InputPath())).fileName())
                       .arg(row + 1)
                       .arg(jobs.size());
    if (page > 0) text += QStringLiteral(", page %1").arg(page);
    if (page > 0 && total > 0) text += QStringLiteral(" of %1").arg(total);
    RunStatus->setText(text);
    if (total <= 0 || row >= rowProgress_.size()) return;
    // The page being converted does not count as done: page 1 of 4 gives 0 and page 3 of 4 gives
    // 0.5. The clamp turns the negative value of page 0 into 0.
    rowProgress_[row] = std::clamp(double(page - 1) / total, 0.0, 1.0);
    double sum = 0;
    for (double p : rowProgress_) sum += p;
    // With two jobs, one ended and one at page 3 of 4, the sum is 1.5 and the bar gets 75.
    // Documents count equally, whatever their number of pages.
    const int value = static_cast<int>(sum * 100 / static_cast<double>(rowProgress_.size()));
    if (value > CGauge11->value()) CGauge11->setValue(value);
}

void TForm1::HandleJobEnded(size_t row) {
    // Reached for finished and failed jobs alike, so a failed document does not hold the average
    // down. The bar itself moves with the next page or progress event.
    if (row < rowProgress_.size()) rowProgress_[row] = 1.0;
}

void TForm1::SetRunning(bool running) {
    running_ = running;
    // Stop and Exit stay usable during a run. The target box does too, but the run got its own
    // copy of the folder at the start, so typing there does not affect it.
    for (QWidget* control : std::initializer_list<QWidget*>{BitBtn1, BitBtn4, BitBtn10, BitBtn5, BitBtn2, BitBtn8,
                                                            ComboBox1, ComboBox2})
        control->setEnabled(!running);
}

void TForm1::HandleRunFinished(const TRunResult& result) {
    // The finish event is sent from the engine's thread, which may still be winding down; waiting
    // here lets it end before another run can be started.
    run_->Wait();
    stopPresses_ = 0;
    RunStatus->clear();
    // Set without the forward-only test, so the bar can drop back to the value the run ended with.
    CGauge11->setValue(result.Progress);
    model_->RefreshMarks();
    StopRequested = false;
    // The window is idle again before the boxes below open, while RunFinished is sent after they
    // have returned.
    SetRunning(false);
    if (result.End == TRunEnd::Failed) {
        // The error that left the run, shown as the application shows every error of a command.
        QString message = FromPath(result.Error);
        // A run can fail without an error text of its own; the first failed document's message
        // then stands in.
        if (message.isEmpty() && !result.Failures.empty()) message = FromPath(result.Failures.front().Message);
        // The reason in a sentence that names the file; what the interpreter said behind the details.
        const QString said = QStringLiteral("\nThe interpreter said:");
        const qsizetype cut = message.indexOf(said);
        if (cut < 0) {
            Prompt().ShowDetailedError(this, message, {});
        } else {
            QStringList lines = message.mid(cut + said.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (QString& line : lines) line = line.trimmed();
            Prompt().ShowDetailedError(this, message.left(cut), lines.join(QLatin1Char('\n')));
        }
    } else {
        if (!result.WithErrors.empty()) ShowConvertedWithErrors(this, result.WithErrors);
        // The closing question is asked even if no viewer was set; the answer then has no further
        // effect here.
        if (run_->AskClosingQuestion(result) && showViewer_) showViewer_();
    }
    emit RunFinished(result);
}

} // namespace vellumor
