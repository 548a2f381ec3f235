#include "viewer/form3.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QProgressBar>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "imageio/format_table.h"
#include "imageio/imagemio.h"
#include "imageio/imagemio_progressive.h"
#include "viewer/imagevect.h"
#include "viewer/mview_widget.h"

namespace vellumor {

const QString TForm3::kOpenFilter = "MultiPage TIFF (TIF)|*.tif|Animated GIF (GIF)|*.gif|MultiPage PCX (DCX)|*.dcx";

const QString TForm3::kImageFilter =
    "TIFF Bitmap (TIF;TIFF;FAX;G3N;G3F)|*.tif;*.tiff;*.fax;*.g3n;*.g3f"
    "|Windows Bitmap (BMP;DIB;RLE)|*.bmp;*.dib;*.rle"
    "|PaintBrush (PCX)|*.pcx"
    "|Portable Network Graphics (PNG)|*.png"
    "|Targa Bitmap (TGA;TARGA;VDA;ICB;VST;PIX)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"
    "|JPEG Bitmap (JPG;JPEG;JPE)|*.jpg;*.jpeg;*.jpe"
    "|JPEG2000 (JP2)|*.jp2"
    "|JPEG2000 Code Stream (J2K;JPC)|*.j2k;*.jpc"
    "|CompuServe Bitmap (GIF)|*.gif"
    "|Portable document format (PDF)|*.pdf"
    "|Wireless Bitmap (WBMP)|*.wbmp"
    "|OS/2 Bitmap (BMP)|*.bmp"
    "|Portable Pixmap, GrayMap, BitMap (PXM;PPM;PGM;PBM)|*.pxm;*.ppm;*.pgm;*.pbm"
    "|Windows Icon (ICO)|*.ico"
    "|Windows Cursor (CUR)|*.cur"
    "|Photoshop format (PSD)|*.psd";

const QString TForm3::kMultiPageSaveFilter = "MultiPage TIFF (TIF)|*.tif|Animated GIF (GIF)|*.gif"
                                             "|Video for Windows (AVI)|*.avi|MultiPage PCX (DCX)|*.dcx"
                                             "|Portable Document (PDF)|*.pdf";

TForm3::TForm3(QWidget* parent) : QMainWindow(parent) {
    setObjectName("Form3");
    setWindowTitle("View / Edit multipage file");
    resize(436, 353);

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* panel1 = new QFrame(central);
    panel1->setObjectName("Panel1");
    panel1->setFrameShape(QFrame::Box);
    panel1->setLineWidth(1);
    panel1->setFixedWidth(150);
    auto* col = new QVBoxLayout(panel1);
    col->setContentsMargins(1, 1, 1, 1);
    col->setSpacing(0);

    auto* panel2 = new QFrame(panel1);
    panel2->setObjectName("Panel2");
    panel2->setFixedHeight(24);
    auto* buttons = new QHBoxLayout(panel2);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    connect(AddSpeedButton(panel2, "SpeedButton7", "First page", QStyle::SP_MediaSkipBackward), &QToolButton::clicked,
            this, &TForm3::SpeedButton7Click);
    connect(AddSpeedButton(panel2, "SpeedButton8", "Previous page", QStyle::SP_ArrowBack), &QToolButton::clicked, this,
            &TForm3::SpeedButton8Click);
    connect(AddSpeedButton(panel2, "SpeedButton9", "Next page", QStyle::SP_ArrowForward), &QToolButton::clicked, this,
            &TForm3::SpeedButton9Click);
    connect(AddSpeedButton(panel2, "SpeedButton10", "Last page", QStyle::SP_MediaSkipForward), &QToolButton::clicked,
            this, &TForm3::SpeedButton10Click);
    // These two step through the converted documents, whatever their hints say.
    connect(AddSpeedButton(panel2, "SpeedButton11", "Move page up", QStyle::SP_ArrowUp), &QToolButton::clicked, this,
            &TForm3::Previous1Click);
    connect(AddSpeedButton(panel2, "SpeedButton12", "Move page down", QStyle::SP_ArrowDown), &QToolButton::clicked,
            this, &TForm3::Next1Click);
    buttons->addStretch(1);
    col->addWidget(panel2);

    imageMView1_ = new TImageMViewWidget(pages_, panel1);
    connect(imageMView1_, &TImageMViewWidget::imageClicked, this, [this] { ImageMView1Click(); });
    col->addWidget(imageMView1_, 1);
    row->addWidget(panel1);

    for (const char* name : {"Panel4", "Panel3"}) {
        auto* sep = new QFrame(central);
        sep->setObjectName(name);
        sep->setFixedWidth(1);
        sep->setFrameShape(QFrame::VLine);
        row->addWidget(sep);
    }

    imageVect1_ = new TImageVect(central);
    row->addWidget(imageVect1_, 1);
    setCentralWidget(central);

    // The views take the button-face colour of the skin.
    const QColor face = palette().color(QPalette::Button);
    for (QWidget* w : {static_cast<QWidget*>(imageMView1_->viewport()), imageVect1_->viewport()}) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, face);
        pal.setColor(QPalette::Base, face);
        w->setPalette(pal);
        w->setAutoFillBackground(true);
    }

    BuildMenus();

    loadProgress_ = new QProgressBar(this);
    loadProgress_->setObjectName("LoadProgress");
    loadProgress_->setMaximumWidth(200);
    loadProgress_->setVisible(false);
    statusBar()->addPermanentWidget(loadProgress_);
    pages_.GetImageMIO().OnProgress = [this](void*, int percent) {
        if (loadProgress_->isVisible()) loadProgress_->setValue(percent);
    };
    // Saving a video asks which compression to use.
    pages_.GetImageMIO().OnChooseAVICodec = [this] { return prompts_->ChooseAVICodec(this).toStdString(); };
    loadTimer_ = new QTimer(this);
    loadTimer_->setInterval(15);
    connect(loadTimer_, &QTimer::timeout, this, &TForm3::PumpLoad);
}

TForm3::~TForm3() {
    StopLoading();
    imageMView1_->Model().WaitForThumbnails();
}

QToolButton* TForm3::AddSpeedButton(QFrame* panel, const char* name, const char* hint, int icon) {
    auto* b = new QToolButton(panel);
    b->setObjectName(name);
    b->setFixedSize(25, 25);
    b->setAutoRaise(true);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)));
    panel->layout()->addWidget(b);
    return b;
}

void TForm3::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("bsSkinMainMenuBar1");
    auto item = [this](QMenu* menu, const char* name, const QString& caption, const QString& hint, auto slot) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(name);
        if (!hint.isEmpty()) {
            a->setStatusTip(hint);
            a->setToolTip(hint);
        }
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    auto submenu = [](QMenu* parent, const char* name, const QString& caption, const QString& hint) {
        QMenu* m = parent->addMenu(caption);
        m->setObjectName(name);
        m->menuAction()->setObjectName(QString(name) + "Action");
        m->menuAction()->setStatusTip(hint);
        m->menuAction()->setToolTip(hint);
        m->setToolTipsVisible(true);
        return m;
    };

    QMenu* file = bar->addMenu("File");
    file->setObjectName("File1");
    file->setToolTipsVisible(true);
    item(file, "Previous1", "Previous", {}, &TForm3::Previous1Click);
    item(file, "Next1", "Next", {}, &TForm3::Next1Click);
    file->addSeparator();
    item(file, "Open1", "Open", {}, &TForm3::Open1Click);
    item(file, "SaveMultiPagerasterimageas1", "Save MultiPage...", "Save MultiPage raster image as...",
         &TForm3::SaveMultiPagerasterimageas1Click);
    item(file, "Savecurrentpage1", "Save current page...", {}, &TForm3::Savecurrentpage1Click);
    file->addSeparator();
    item(file, "Exit1", "Exit", {}, &TForm3::Exit1Click);

    QMenu* view = bar->addMenu("View");
    view->setObjectName("View1");
    view->menuAction()->setStatusTip("Navigate");
    view->menuAction()->setToolTip("Navigate");
    view->setToolTipsVisible(true);
    item(view, "Firstpage1", "First page", "First page", &TForm3::SpeedButton7Click);
    item(view, "Previouspage1", "Previous page", "Previous page", &TForm3::SpeedButton8Click);
    item(view, "Nextpage1", "Next page", "Next page", &TForm3::SpeedButton9Click);
    item(view, "Lastpage1", "Last page", "Last page", &TForm3::SpeedButton10Click);

    QMenu* edit = bar->addMenu("Edit");
    edit->setObjectName("Edit1");
    edit->menuAction()->setStatusTip("MultiPage operations");
    edit->menuAction()->setToolTip("MultiPage operations");
    edit->setToolTipsVisible(true);
    QMenu* order = submenu(edit, "Order1", "Order", "Order");
    item(order, "Movedown1", "Move down", {}, &TForm3::Movedown1Click);
    item(order, "Moveup1", "Move up", {}, &TForm3::Moveup1Click);
    item(order, "Reverse1", "Reverse", {}, &TForm3::Reverse1Click);
    QMenu* append = submenu(edit, "Append1", "Append", "Append a page");
    item(append, "Appendblankpage1", "Append blank page", {}, &TForm3::Appendblankpage1Click);
    item(append, "Appendfromfile1", "Append from file...", {}, &TForm3::Appendfromfile1Click);
    item(append, "Appendfromfiles1", "Append from files...", {}, &TForm3::Appendfromfiles1Click);
    QMenu* insert = submenu(edit, "Insert1", "Insert", "Insert");
    item(insert, "Insertblankpage1", "Insert blank page", {}, &TForm3::Insertblankpage1Click);
    item(insert, "Insertfromfile1", "Insert from file", {}, &TForm3::Insertfromfile1Click);
    item(insert, "Insertfromfiles1", "Insert from files...", {}, &TForm3::Insertfromfiles1Click);
    item(edit, "Delete1", "Delete selected page", {}, &TForm3::Delete1Click);

    QMenu* help = bar->addMenu("Help");
    help->setObjectName("Help1");
    QAction* contents = item(help, "Contents1", "Contents", {}, &TForm3::Contents1Click);
    contents->setShortcut(QKeySequence(Qt::Key_F1));
    contents->setShortcutContext(Qt::WindowShortcut);
    help->addSeparator();
    item(help, "About1", "About", {}, &TForm3::About1Click);
}

// ---------------------------------------------------------------- showing and loading

void TForm3::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TForm3::closeEvent(QCloseEvent* event) {
    // Closing the viewer only hides it.
    QMainWindow::closeEvent(event);
}

void TForm3::FormShow() {
    setWindowState(windowState() | Qt::WindowMaximized);
    CurrentDocument = 0;
    LoadCurrentDocument();
}

void TForm3::ShowErrors(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        prompts_->ShowError(this, QString::fromStdString(e.what()));
    }
}

void TForm3::StopLoading() {
    if (loadTimer_) loadTimer_->stop();
    const bool ended = loading_ && loading_->Finished();
    loading_.reset();
    if (loadProgress_) loadProgress_->setVisible(false);
    if (ended) ReportPartialLoad();
}

void TForm3::ReportPartialLoad() {
    // A load that stopped part way with a reason (the memory limit) says so; the pages so far stay.
    const TImageMIO& mio = pages_.GetImageMIO();
    if (mio.Aborting && !mio.AbortReason.empty() && pages_.GetImageCount() > 0)
        prompts_->ShowError(this, "The document was not loaded completely: " + QString::fromStdString(mio.AbortReason));
}

bool TForm3::DocumentLoading() const { return loading_ && !loading_->Finished(); }

void TForm3::WaitForDocument() {
    if (!loading_) return;
    loading_->WaitAll();
    RefreshPageCaptions();
    StopLoading();
}

void TForm3::PumpLoad() {
    if (!loading_) return;
    if (loading_->Deliver() > 0) RefreshPageCaptions();
    if (loading_->Finished()) StopLoading();
}

void TForm3::LoadDocument(const QString& fileName) {
    StopLoading();
    pages_.Clear();
    const std::string name = fileName.toStdString();
    // TIFF documents load page by page in the background; every other format at once.
    if (!IEFormatHasExtension(*IEFormatRowOf(ioTIFF), QFileInfo(fileName).suffix().toStdString())) {
        pages_.GetImageMIO().LoadFromFile(name);
        ReportPartialLoad();
        return;
    }
    // The first page now; the others arrive while the user already looks at it.
    loadProgress_->setValue(0);
    loadProgress_->setVisible(true);
    loading_ = std::make_unique<TIEProgressiveLoad>(pages_.GetImageMIO(), name);
    if (loading_->Finished())
        StopLoading();
    else
        loadTimer_->start();
}

void TForm3::LoadCurrentDocument() {
    StopLoading();
    pages_.Clear();
    if (CurrentDocument >= 0 && CurrentDocument < ConvertedFiles.size())
        ShowErrors([&] { LoadDocument(ConvertedFiles[CurrentDocument]); });
    pages_.SetSelectedItem(0);
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::RefreshPageCaptions() {
    for (int i = 0; i < pages_.GetImageCount(); ++i) {
        TIEMText* top = pages_.GetImageTopText(i);
        top->SetCaption("Frame " + std::to_string(i + 1));
        top->SetBackground(TRGB::FromRGB(255, 255, 232)); // pale yellow
        pages_.GetImageInfoText(i)->SetCaption(std::to_string(pages_.GetImageWidth(i)) + " x " +
                                               std::to_string(pages_.GetImageHeight(i)));
        pages_.TextsChanged(i);
    }
}

void TForm3::ImageMView1Click() {
    const int s = pages_.SelectedImage();
    if (TIEBitmap* page = pages_.GetBitmap(s)) {
        imageVect1_->IEBitmap().Assign(*page);
        pages_.ReleaseBitmap(s, false);
    }
    imageVect1_->Update();
}

// ---------------------------------------------------------------- navigation

void TForm3::SpeedButton7Click() {
    pages_.SetSelectedItem(0);
    ImageMView1Click();
}

void TForm3::SpeedButton8Click() {
    if (pages_.SelectedImage() > 0) {
        pages_.SetSelectedItem(pages_.SelectedImage() - 1);
        ImageMView1Click();
    }
}

void TForm3::SpeedButton9Click() {
    if (pages_.SelectedImage() < pages_.GetImageCount() - 1) {
        pages_.SetSelectedItem(pages_.SelectedImage() + 1);
        ImageMView1Click();
    }
}

void TForm3::SpeedButton10Click() {
    pages_.SetSelectedItem(pages_.GetImageCount() - 1);
    ImageMView1Click();
}

void TForm3::Previous1Click() {
    // With no converted document there is nothing to step to.
    if (ConvertedFiles.isEmpty()) return;
    CurrentDocument = std::max(0, CurrentDocument - 1);
    LoadCurrentDocument();
}

void TForm3::Next1Click() {
    if (ConvertedFiles.isEmpty()) return;
    CurrentDocument = std::min(static_cast<int>(ConvertedFiles.size()) - 1, CurrentDocument + 1);
    LoadCurrentDocument();
}

void TForm3::Open1Click() {
    openDialog_.Filter = kOpenFilter;
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    // Only the pages change: no selection, no captions, the page view keeps its page.
    StopLoading();
    pages_.Clear();
    ShowErrors([&] { pages_.GetImageMIO().LoadFromFile(files.first().toStdString()); });
}

// ---------------------------------------------------------------- editing

void TForm3::Movedown1Click() {
    const int s = pages_.SelectedImage();
    if (s >= 0 && s < pages_.GetImageCount() - 1) {
        pages_.MoveImage(s, s + 1);
        pages_.SetSelectedItem(pages_.SelectedImage() + 1);
        RefreshPageCaptions();
    }
}

void TForm3::Moveup1Click() {
    const int s = pages_.SelectedImage();
    if (s >= 1) {
        pages_.MoveImage(s, s - 1);
        pages_.SetSelectedItem(pages_.SelectedImage() - 1);
        RefreshPageCaptions();
    }
}

void TForm3::Reverse1Click() {
    WaitForDocument();
    for (int k = pages_.GetImageCount() - 1; k >= 1; --k) pages_.MoveImage(0, k);
    RefreshPageCaptions();
}

void TForm3::Appendblankpage1Click() {
    const int n = pages_.AppendImage();
    pages_.SetImageMove(n, pages_.BlankPageLike(0));
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertblankpage1Click() {
    // The size of the first page as it stood before the insertion.
    TIEBitmap blank = pages_.BlankPageLike(0);
    const int s = pages_.SelectedImage();
    int at;
    if (s < 0) {
        at = pages_.AppendImage();
    } else {
        pages_.InsertImage(s);
        at = s;
    }
    pages_.SetImageMove(at, std::move(blank));
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Appendfromfile1Click() {
    openDialog_ = {"Select file to append", kImageFilter, false};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    pages_.AppendImage(files.first().toStdString());
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Appendfromfiles1Click() {
    openDialog_ = {"Select file to append", kImageFilter, true};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    for (const QString& f : files) pages_.AppendImage(f.toStdString());
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertfromfile1Click() {
    const int s = pages_.SelectedImage();
    openDialog_ = {"Select file to insert", kImageFilter, false};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    const int n = pages_.AppendImage(files.first().toStdString());
    // The move keeps the selected index: the selection stays at n, which now holds the page that was
    // last before the insertion, and that page is shown.
    pages_.MoveImage(n, s);
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertfromfiles1Click() {
    const int s = pages_.SelectedImage();
    openDialog_ = {"Select file to insert", kImageFilter, true};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    for (const QString& f : files) {
        const int last = pages_.AppendImage(f.toStdString());
        pages_.MoveImage(last, s);
    }
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Delete1Click() {
    // The page view keeps the deleted page until another command shows the selection.
    pages_.DeleteImage(pages_.SelectedImage());
    RefreshPageCaptions();
}

// ---------------------------------------------------------------- saving, help, exit

void TForm3::SaveMultiPagerasterimageas1Click() {
    saveDialog_.Filter = kMultiPageSaveFilter;
    const QString name = prompts_->SaveFile(this, saveDialog_);
    if (name.isEmpty()) return;
    WaitForDocument();
    TImageMIO& mio = pages_.GetImageMIO();
    ShowErrors([&] {
        mio.SaveToFile(name.toStdString());
        if (mio.Aborting)
            prompts_->ShowError(this, "The document could not be saved to " + name +
                                          (mio.AbortReason.empty() ? QString(".")
                                                                   : ": " + QString::fromStdString(mio.AbortReason)));
    });
}

void TForm3::Savecurrentpage1Click() {
    saveDialog_.Filter = kImageFilter;
    const QString name = prompts_->SaveFile(this, saveDialog_);
    if (name.isEmpty()) return;
    const std::string target = name.toStdString();
    ShowErrors([&] {
        // Written beside the target and renamed over it when complete (mode, owner and links kept).
        TImageIO& io = imageVect1_->GetImageIO();
        io.SaveToFile(target);
        if (io.Aborting) {
            prompts_->ShowError(this, "The page could not be saved to " + name +
                                          (io.LastError().empty() ? QString(".")
                                                                  : ": " + QString::fromStdString(io.LastError())));
        }
    });
}

void TForm3::Exit1Click() {
    if (exitHandler_)
        exitHandler_();
    else
        QApplication::closeAllWindows();
}

QString TForm3::HelpFileName() {
    // Beside the program in the build tree; under share/vellumor/ once installed.
    const QDir bin(QCoreApplication::applicationDirPath());
    const QString beside = bin.filePath("html/Description.htm");
    const QString installed = bin.filePath("../share/vellumor/html/Description.htm");
    return QFileInfo::exists(beside) || !QFileInfo::exists(installed) ? beside : QDir::cleanPath(installed);
}

void TForm3::Contents1Click() { prompts_->ShowHelp(this, HelpFileName()); }

void TForm3::About1Click() {
    if (aboutHandler_) aboutHandler_();
}

} // namespace vellumor
