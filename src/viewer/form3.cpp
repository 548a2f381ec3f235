/*
 * Shows a multipage document as a list of page thumbnails beside one large page, and lets the user
 * step through, reorder, add, delete and save pages. The pages live in pages_; editing commands
 * change it, then renew the captions and, where needed, the page view. TIFF documents arrive in
 * the background: a timer hands pages over from loading_ until StopLoading ends the load, so work
 * that needs the whole document calls WaitForDocument first. Commands that leave the document go
 * through MayLeaveDocument, which relies on the modified flag that the edits set.
 */
#include "viewer/form3.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPolygonF>
#include <QProgressBar>
#include <QSettings>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "imageio/format_table.h"
#include "imageio/imagemio.h"
#include "imageio/imagemio_progressive.h"
#include "imageio/imageio.h"
#include "viewer/imagevect.h"
#include "viewer/mview_widget.h"

#include <malloc.h>

namespace vellumor {

namespace {
const QString kCaption = "View / Edit multipage file";

// Lowers the first letter because the text is placed inside a sentence, after a colon or in
// brackets: "Bad header" becomes "bad header". The fallback is used when no reason was given; if
// that is empty too, the result is empty, hence the test before r[0] is touched.
QString Reason(const std::string& why, const char* otherwise) {
    QString r = QString::fromStdString(why.empty() ? std::string(otherwise) : why);
    if (!r.isEmpty()) r[0] = r[0].toLower();
    return r;
}
} // namespace

const QString TForm3::kOpenFilter = "MultiPage TIFF (TIF)|*.tif|Animated GIF (GIF)|*.gif|MultiPage PCX (DCX)|*.dcx";

// The adjacent literals join into one string, so each piece after the first has to begin with a
// bar. Without it two entries would run together and all later descriptions and patterns would
// change places.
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

// The entry picked in the dialog does not decide the format: SaveDocumentTo goes by the extension
// of the returned name.
const QString TForm3::kMultiPageSaveFilter = "MultiPage TIFF (TIF)|*.tif|Animated GIF (GIF)|*.gif"
                                             "|Video for Windows (AVI)|*.avi|MultiPage PCX (DCX)|*.dcx"
                                             "|Portable Document (PDF)|*.pdf";

TForm3::TForm3(QWidget* parent) : QMainWindow(parent) {
    setObjectName("Form3");
    // Page-sized buffers get mappings of their own, which go back to the system when freed. Left to
    // itself the allocator raises this limit to the size of the first page buffer freed and takes the
    // later ones from its heaps, where part of a closed document's pages stayed resident.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    {
        // The memory the viewer keeps decoded pages in (MB); without a value, an eighth of the machine's.
        QSettings settings(QStringLiteral("Quorvia Software"), QStringLiteral("Vellumor"));
        const qlonglong mb = settings.value(QStringLiteral("Options/PageCacheMB"), 0).toLongLong();
        // The setting is in megabytes and the shift turns it into bytes: 256 becomes 268435456.
        // The cast comes first so that the shift is done in 64 bits. Zero, a negative number or
        // text that is no number leaves the limit untouched.
        if (mb > 0) pages_.SetPageCacheLimit(static_cast<int64_t>(mb) << 20);
    }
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
    // AddSpeedButton puts its button into the panel's layout, so this layout has to exist before
    // the first call.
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
    // A click on a thumbnail runs the same method that the navigation commands call, so the page
    // view follows the selection in one way only.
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
    // Both background roles are set, so the colour holds whichever of them a view paints its empty
    // area with.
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
    // The bar is visible only while a TIFF loads in the background; progress reported at other
    // times is dropped.
    pages_.GetImageMIO().OnProgress = [this](void*, int percent) {
        if (loadProgress_->isVisible()) loadProgress_->setValue(percent);
    };
    pageStatus_ = new QLabel(this);
    pageStatus_->setObjectName("PageStatus");
    documentStatus_ = new QLabel(this);
    documentStatus_->setObjectName("DocumentStatus");
    statusBar()->addWidget(pageStatus_);
    statusBar()->addWidget(documentStatus_);
    // These kinds of change can alter the page number or the page count in the status bar. The
    // handler uses this window, so its handle is kept for the destructor to remove it.
    statusHandle_ = pages_.AddChangeHandler([this](const TIEMViewChange& c) {
        if (c.Kind == iemvInsert || c.Kind == iemvDelete || c.Kind == iemvSelect || c.Kind == iemvMove) UpdateStatus();
    });
    UpdateTitle();
    // Saving a video asks which compression to use.
    pages_.GetImageMIO().OnChooseAVICodec = [this] { return prompts_->ChooseAVICodec(this).toStdString(); };
    // The timer is made idle: LoadDocument starts it and StopLoading stops it. While it runs,
    // PumpLoad takes over newly read pages on the window's own thread.
    loadTimer_ = new QTimer(this);
    loadTimer_->setInterval(15);
    connect(loadTimer_, &QTimer::timeout, this, &TForm3::PumpLoad);
}

// The order matters. The change handler goes first, so nothing updates the status bar during the
// teardown. Resetting loading_ before StopLoading leaves that method no finished load to report,
// so no message box opens from a window being destroyed. Thumbnail work is waited for last, while
// the members still exist.
TForm3::~TForm3() {
    pages_.RemoveChangeHandler(statusHandle_);
    loading_.reset(); // nothing is reported any more
    StopLoading();
    imageMView1_->Model().WaitForThumbnails();
}

// Makes one button of the navigation row and returns it so that the caller can connect it. The
// icon number is kept as a property of the button: TintSpeedButton reads it to choose the picture
// and eventFilter uses it to recognise these buttons. It must be set before TintSpeedButton runs,
// as a missing property reads as 0, which matches no picture.
QToolButton* TForm3::AddSpeedButton(QFrame* panel, const char* name, const char* hint, int icon) {
    auto* b = new QToolButton(panel);
    b->setObjectName(name);
    b->setFixedSize(25, 25);
    b->setAutoRaise(true);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setProperty("standardIcon", icon);
    b->installEventFilter(this);
    TintSpeedButton(b);
    panel->layout()->addWidget(b);
    return b;
}

void TForm3::TintSpeedButton(QToolButton* b) {
    // The pictures are drawn here in the colour of the button's text, which every skin makes readable
    // on its own background (the desktop theme's pictures vanish on dark skins or come as plain discs).
    const QSize size = b->iconSize();
    const qreal ratio = b->devicePixelRatioF();
    // The pixmap is made in device pixels but drawn in logical ones: a 16 by 16 icon at ratio 2
    // gets 32 by 32 pixels, while the coordinates below still run from 0 to 16.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined contents, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(b->palette().color(QPalette::ButtonText));
    const qreal w = size.width(), h = size.height();
    const auto triangle = [&](QPointF a, QPointF c, QPointF d) { p.drawPolygon(QPolygonF{a, c, d}); };
    const qreal m = w * 0.2; // margin
    switch (static_cast<QStyle::StandardPixmap>(b->property("standardIcon").toInt())) {
    case QStyle::SP_MediaSkipBackward: // first page: a bar and a triangle pointing left
        // For a width of 16 the bar reaches from 3.2 to 5.12 and the tip of the triangle lies at
        // 5.76, which leaves a narrow gap between them.
        p.drawRect(QRectF(m, m, w * 0.12, h - 2 * m));
        triangle({w - m, m}, {w - m, h - m}, {m + w * 0.16, h / 2});
        break;
    case QStyle::SP_MediaSkipForward: // last page
        p.drawRect(QRectF(w - m - w * 0.12, m, w * 0.12, h - 2 * m));
        triangle({m, m}, {m, h - m}, {w - m - w * 0.16, h / 2});
        break;
    // The arrows have no bar and are drawn shorter along their direction, with one and a half
    // margins at tip and base: 4.8 to 11.2 for a width of 16.
    case QStyle::SP_ArrowBack: triangle({w - m * 1.5, m}, {w - m * 1.5, h - m}, {m * 1.5, h / 2}); break;
    case QStyle::SP_ArrowForward: triangle({m * 1.5, m}, {m * 1.5, h - m}, {w - m * 1.5, h / 2}); break;
    case QStyle::SP_ArrowUp: triangle({m, h - m * 1.5}, {w - m, h - m * 1.5}, {w / 2, m * 1.5}); break;
    case QStyle::SP_ArrowDown: triangle({m, m * 1.5}, {w - m, m * 1.5}, {w / 2, h - m * 1.5}); break;
    default: break;
    }
    // The painter is still in scope, so it is ended by hand before the pixmap is handed to the
    // icon.
    p.end();
    b->setIcon(QIcon(pixmap));
}

// Redraws a button's picture when the skin changes its style or colours, since the picture is a
// fixed pixmap in the old text colour. The event is then passed on as usual, so the button still
// handles it itself.
bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) &&
        watched->property("standardIcon").isValid())
        if (auto* b = qobject_cast<QToolButton*>(watched)) TintSpeedButton(b);
    return QMainWindow::eventFilter(watched, event);
}

void TForm3::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("bsSkinMainMenuBar1");
    // Adds one menu command and returns its action, so that the caller can chain shortcuts to it.
    // The slot parameter is generic because each handler is passed as a member function pointer.
    // An empty hint leaves the action's default tool tip and status text.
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
        // The menu and the action that opens it are separate objects; the suffix keeps their names
        // apart for a lookup by name.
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
    item(file, "Open1", "Open", {}, &TForm3::Open1Click)->setShortcut(QKeySequence::Open);
    item(file, "SaveMultiPagerasterimageas1", "Save MultiPage...", "Save MultiPage raster image as...",
         &TForm3::SaveMultiPagerasterimageas1Click)
        ->setShortcut(QKeySequence::Save);
    item(file, "Savecurrentpage1", "Save current page...", {}, &TForm3::Savecurrentpage1Click);
    file->addSeparator();
    item(file, "Exit1", "Exit", {}, &TForm3::Exit1Click);

    QMenu* view = bar->addMenu("View");
    view->setObjectName("View1");
    view->menuAction()->setStatusTip("Navigate");
    view->menuAction()->setToolTip("Navigate");
    view->setToolTipsVisible(true);
    item(view, "Firstpage1", "First page", "First page", &TForm3::SpeedButton7Click)
        ->setShortcuts({QKeySequence(Qt::Key_Home)});
    item(view, "Previouspage1", "Previous page", "Previous page", &TForm3::SpeedButton8Click)
        ->setShortcuts({QKeySequence(Qt::Key_PageUp), QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_Up)});
    item(view, "Nextpage1", "Next page", "Next page", &TForm3::SpeedButton9Click)
        ->setShortcuts({QKeySequence(Qt::Key_PageDown), QKeySequence(Qt::Key_Right), QKeySequence(Qt::Key_Down)});
    item(view, "Lastpage1", "Last page", "Last page", &TForm3::SpeedButton10Click)
        ->setShortcuts({QKeySequence(Qt::Key_End)});
    view->addSeparator();
    // Ctrl and the equals key is added for keyboards where plus shares that key, so that zooming
    // in works without Shift.
    item(view, "Zoomin1", "Zoom in", "Zoom in", &TForm3::ZoomIn1Click)
        ->setShortcuts({QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    item(view, "Zoomout1", "Zoom out", "Zoom out", &TForm3::ZoomOut1Click)->setShortcuts({QKeySequence::ZoomOut});
    item(view, "Fittowindow1", "Fit to window", "Fit to window", &TForm3::FitToWindow1Click)
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_0)});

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
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored. Loading then would replace the open document and drop its unsaved changes.
    if (!event->spontaneous()) FormShow();
}

void TForm3::closeEvent(QCloseEvent* event) {
    if (!MayLeaveDocument()) {
        event->ignore();
        return;
    }
    // Closing the viewer hides it; its pages are not kept (showing it again loads the document anew).
    QMainWindow::closeEvent(event);
    ReleaseDocument();
}

// Empties the window after it was closed. The load has to end before the pages are cleared,
// because it delivers into pages_. Everything that holds page memory is let go before the
// allocator is asked to return it, and the name, flag and status follow last.
void TForm3::ReleaseDocument() {
    loading_.reset(); // the document is closed: how its load ended no longer matters
    StopLoading();
    pages_.Clear();
    // The page view holds a share of the page it shows; until that is given up, clearing the list
    // does not free that bitmap.
    imageVect1_->ShowShared(nullptr);
    imageVect1_->PageParams().Assign(TIOParamsVals());
    imageVect1_->Update();
    imageMView1_->Model().ReleaseThumbnails();
    // The pages were freed, but the allocator keeps what the page buffers took in its heaps unless told
    // to hand it back (buffers freed by another thread than the one that made them stay with that
    // thread's heap): the memory of a closed document goes back to the system.
    ::malloc_trim(0);
    SetDocumentName({});
    SetModified(false);
    showingConverted_ = false;
    UpdateStatus();
}

// Runs at each showing that the program itself asks for, and so starts again at the first
// converted document. With an empty list LoadCurrentDocument leaves the window without pages. The
// maximised bit is added to the state, so the other bits are kept.
void TForm3::FormShow() {
    setWindowState(windowState() | Qt::WindowMaximized);
    CurrentDocument = 0;
    LoadCurrentDocument();
}

// Turns a standard exception from the action into a message and then returns normally.
// LoadCurrentDocument depends on this: after a failed load it still resets the flag, the selection
// and the page view.
void TForm3::ShowErrors(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        prompts_->ShowError(this, QString::fromStdString(e.what()));
    }
}

// Ends a background load, whether it ran to its end or is cut short by another command. Only one
// that had finished is reported, since an interrupted load is no error of the file. It can be
// called with no load running.
void TForm3::StopLoading() {
    if (loadTimer_) loadTimer_->stop();
    // Has to be read before the reset, after which the load can no longer be asked.
    const bool ended = loading_ && loading_->Finished();
    loading_.reset();
    if (loadProgress_) loadProgress_->setVisible(false);
    if (ended) ReportPartialLoad();
}

// The count starts from 0 because LoadDocument cleared the list, so all pages present came from
// this load.
void TForm3::ReportPartialLoad() {
    // A load that stopped part way (damaged data, the memory limit) says so and keeps the pages read
    // so far; one that read nothing says why and leaves nothing.
    if (!ReportLoad(documentName_, 0)) pages_.Clear();
}

bool TForm3::DocumentLoading() const { return loading_ && !loading_->Finished(); }

// Blocks until the background load has delivered its pages. Reversing and saving call it first:
// pages arriving later would land behind an order already reversed, or be absent from the saved
// file. Without a running load it returns at once.
void TForm3::WaitForDocument() {
    if (!loading_) return;
    loading_->WaitAll();
    RefreshPageCaptions();
    StopLoading();
}

// The timer's step. Captions are renewed only when pages came in, and the end is tested after the
// delivery, so the last pages are captioned before StopLoading drops the load.
void TForm3::PumpLoad() {
    if (!loading_) return;
    if (loading_->Deliver() > 0) RefreshPageCaptions();
    if (loading_->Finished()) StopLoading();
}

// Judges a load by the pages it added: with 2 pages before and 5 now, 3 were read. Pages without
// an abort pass silently. No pages at all gives a message and false, even if no abort was flagged.
// An abort after some pages gives a message that names their number, but still returns true, so
// that the caller keeps them.
bool TForm3::ReportLoad(const QString& fileName, int pagesBefore) {
    TImageMIO& mio = pages_.GetImageMIO();
    const int read = pages_.GetImageCount() - pagesBefore;
    if (!mio.Aborting && read > 0) return true;
    const QString why = Reason(mio.AbortReason, "the file is damaged or is not a document this viewer reads");
    if (read <= 0) {
        prompts_->ShowError(this, QString("%1 could not be opened: %2.").arg(fileName, why));
        return false;
    }
    prompts_->ShowError(this, QString("%1 could not be read to the end (%2 pages read): %3.").arg(fileName).arg(read).arg(why));
    return true;
}

void TForm3::LoadDocument(const QString& fileName) {
    StopLoading();
    pages_.Clear();
    // Set before reading starts, because the message about a failed load takes the file name from
    // documentName_.
    SetDocumentName(fileName);
    const std::string name = fileName.toStdString();
    // TIFF documents load page by page in the background; every other format at once.
    if (!IEFormatHasExtension(*IEFormatRowOf(ioTIFF), QFileInfo(fileName).suffix().toStdString())) {
        // This call returns only when the whole file has been read, so the result can be judged
        // directly, without the timer.
        pages_.GetImageMIO().LoadFromFile(name);
        // A document that could not be read adds nothing (not even a picture for the failure).
        ReportPartialLoad();
        return;
    }
    // The first page now; the others arrive while the user already looks at it.
    loadProgress_->setValue(0);
    loadProgress_->setVisible(true);
    loading_ = std::make_unique<TIEProgressiveLoad>(pages_.GetImageMIO(), name);
    // The load can already be over when its constructor returns. It is then closed and judged
    // here, and the timer is not started.
    if (loading_->Finished())
        StopLoading(); // says what went wrong
    else
        loadTimer_->start();
}

// Replaces the window's contents with the converted document at CurrentDocument. Everything is
// cleared first, so an index outside the list, such as 0 with an empty list, leaves an empty,
// unnamed window. For a TIFF only the pages read so far are captioned here; PumpLoad captions the
// rest as they arrive.
void TForm3::LoadCurrentDocument() {
    StopLoading();
    pages_.Clear();
    SetDocumentName({});
    showingConverted_ = false;
    if (CurrentDocument >= 0 && CurrentDocument < ConvertedFiles.size()) {
        showingConverted_ = true;
        ShowErrors([&] { LoadDocument(ConvertedFiles[CurrentDocument]); });
        RememberFolder(ConvertedFiles[CurrentDocument]);
    }
    SetModified(false);
    pages_.SetSelectedItem(0);
    RefreshPageCaptions();
    ImageMView1Click();
}

// Adds files to the converted documents and shows the first new one. Its index is the old length
// of the list: with 3 documents present it is 3. If the user then refuses to leave the open
// document, the files stay in the list and can be reached by stepping.
void TForm3::ViewFiles(const QStringList& files) {
    if (files.isEmpty()) return;
    const int first = static_cast<int>(ConvertedFiles.size());
    ConvertedFiles << files;
    if (!isVisible()) {
        // Showing the window runs FormShow, which loads document 0. If the list was empty before,
        // that is the first new file and nothing is left to do.
        show(); // starts at the first document of the list
        if (first == 0) return;
    }
    if (!MayLeaveDocument()) return;
    CurrentDocument = first;
    LoadCurrentDocument();
}

// Captions hold the page number, so after an insertion, move or deletion all pages are written
// again, not just the one touched. Index 0 becomes "Frame 1", with width and height in the lower
// text.
void TForm3::RefreshPageCaptions() {
    for (int i = 0; i < pages_.GetImageCount(); ++i) {
        TIEMText* top = pages_.GetImageTopText(i);
        top->SetCaption("Frame " + std::to_string(i + 1));
        top->SetBackground(TRGB::FromRGB(255, 255, 232)); // pale yellow
        pages_.GetImageInfoText(i)->SetCaption(std::to_string(pages_.GetImageWidth(i)) + " x " +
                                               std::to_string(pages_.GetImageHeight(i)));
        pages_.TextsChanged(i);
    }
    UpdateStatus();
}

// Brings the page view in line with the selection; commands that change the selected page end with
// it. Without a valid selection the view keeps its page and only the status is renewed.
void TForm3::ImageMView1Click() {
    const int s = pages_.SelectedImage();
    // An old failure is cleared first, so that text found after the page is fetched belongs to
    // this page.
    pages_.ClearDecodeFailure();
    if (s >= 0 && s < pages_.GetImageCount()) {
        // The view shares the page with the list (copied only if the view's page is changed).
        imageVect1_->ShowShared(pages_.SharedBitmap(s));
        // A page read from its file on demand that could not be read (the file changed on disk, ...):
        // the user is told why it shows the substitute picture.
        if (!pages_.DecodeFailure().empty())
            prompts_->ShowError(this, QString("The page cannot be shown: %1.").arg(QString::fromStdString(pages_.DecodeFailure())));
        // The page is saved alone with its own parameters (bits, compression, resolution).
        if (const TIOParamsVals* rec = pages_.GetImageMIO().GetParams(s)) {
            TIOParamsVals& own = imageVect1_->PageParams();
            own.Assign(*rec);
            // The check works on the view's own parameters, so the document's record for the page
            // stays as it was read.
            TImageMIO::CheckDPI(own);
        }
    }
    imageVect1_->Update();
    UpdateStatus();
}

// ---------------------------------------------------------------- navigation

void TForm3::SpeedButton7Click() {
    pages_.SetSelectedItem(0);
    ImageMView1Click();
}

void TForm3::SpeedButton8Click() {
    // On the first page, or with nothing selected, the command does nothing.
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
    // While a document is still loading, this is the last page delivered so far.
    pages_.SetSelectedItem(pages_.GetImageCount() - 1);
    ImageMView1Click();
}

void TForm3::Previous1Click() {
    // With no converted document there is nothing to step to.
    if (ConvertedFiles.isEmpty() || !MayLeaveDocument()) return;
    // At the first document the index stays 0, and that document is loaded afresh.
    CurrentDocument = std::max(0, CurrentDocument - 1);
    LoadCurrentDocument();
}

void TForm3::Next1Click() {
    // The empty list is tested first, so the user is not asked about saving when there is no
    // document to go to.
    if (ConvertedFiles.isEmpty() || !MayLeaveDocument()) return;
    // With 3 documents the index stops at 2, and the last one is loaded again.
    CurrentDocument = std::min(static_cast<int>(ConvertedFiles.size()) - 1, CurrentDocument + 1);
    LoadCurrentDocument();
}

void TForm3::Open1Click() {
    if (!MayLeaveDocument()) return;
    openDialog_.Filter = kOpenFilter;
    openDialog_.Directory = DialogFolder();
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    // Only one document is opened, however many names the dialog returns.
    const QString file = files.first();
    RememberFolder(file);
    // Read into a list of its own first: a document that cannot be read leaves the open one as it was.
    TImageMView read;
    // Set only at the end of the action below. An exception or a file without pages leaves it
    // false, and the method then returns before it touches the open document.
    bool opened = false;
    ShowErrors([&] {
        read.GetImageMIO().LoadFromFile(file.toStdString());
        TImageMIO& mio = read.GetImageMIO();
        const QString why = Reason(mio.AbortReason, "the file is damaged or is not a document this viewer reads");
        if (read.GetImageCount() == 0) {
            prompts_->ShowError(this, QString("%1 could not be opened: %2.").arg(file, why));
            return;
        }
        if (mio.Aborting)
            prompts_->ShowError(this, QString("%1 could not be read to the end (%2 pages read): %3.")
                                          .arg(file)
                                          .arg(read.GetImageCount())
                                          .arg(why));
        opened = true;
    });
    if (!opened) return;
    // Only the pages change: no selection, no captions, the page view keeps its page.
    StopLoading();
    // The old load has been stopped by now; otherwise it could go on delivering its pages into the
    // new document.
    pages_.Clear();
    // Painting is held back while the pages are taken over, and must be released again after the
    // loop.
    pages_.LockPaint();
    for (int i = 0; i < read.GetImageCount(); ++i) {
        const int at = pages_.AppendImage();
        // The records first: a page's origin holds only while its record is the one read with it.
        if (const TIOParamsVals* rec = read.GetImageMIO().GetParams(i)) pages_.GetImageMIO().GetParams(at)->Assign(*rec);
        // Pages held as references stay references (nothing is decoded here).
        pages_.SetImageFrom(at, read, i);
    }
    pages_.Deselect();
    pages_.UnlockPaint();
    pages_.Update();
    showingConverted_ = false;
    SetDocumentName(file);
    SetModified(false);
    UpdateStatus();
}

// ---------------------------------------------------------------- editing

void TForm3::Movedown1Click() {
    const int s = pages_.SelectedImage();
    if (s >= 0 && s < pages_.GetImageCount() - 1) {
        pages_.MoveImage(s, s + 1);
        // MoveImage leaves the selected index alone, so the selection is moved along with the
        // page: index 1 goes to 2.
        pages_.SetSelectedItem(pages_.SelectedImage() + 1);
        SetModified(true);
        RefreshPageCaptions();
    }
}

void TForm3::Moveup1Click() {
    const int s = pages_.SelectedImage();
    if (s >= 1) {
        pages_.MoveImage(s, s - 1);
        pages_.SetSelectedItem(pages_.SelectedImage() - 1);
        SetModified(true);
        RefreshPageCaptions();
    }
}

// Takes the front page each time and puts it at a place one nearer to the front. A B C D becomes B
// C D A, then C D B A, then D C B A. A single page is left alone and does not count as a change.
void TForm3::Reverse1Click() {
    WaitForDocument();
    for (int k = pages_.GetImageCount() - 1; k >= 1; --k) pages_.MoveImage(0, k);
    if (pages_.GetImageCount() > 1) SetModified(true);
    RefreshPageCaptions();
}

void TForm3::Appendblankpage1Click() {
    const int n = pages_.AppendImage();
    // The first page sets the size of the blank one, whichever page is selected.
    pages_.SetImageMove(n, pages_.BlankPageLike(0));
    SetModified(true);
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertblankpage1Click() {
    // The size of the first page as it stood before the insertion.
    TIEBitmap blank = pages_.BlankPageLike(0);
    const int s = pages_.SelectedImage();
    int at;
    // Without a selection there is no place to insert at, so the blank page goes to the end.
    if (s < 0) {
        at = pages_.AppendImage();
    } else {
        pages_.InsertImage(s);
        at = s;
    }
    pages_.SetImageMove(at, std::move(blank));
    SetModified(true);
    RefreshPageCaptions();
    ImageMView1Click();
}

// Reads the first image of a file into bitmap and returns an empty string on success, otherwise
// the reason for the failure. Exceptions are caught here, so that AppendFiles can go on with the
// next file. The parameters are filled in only when the image was read.
QString TForm3::ReadPageFile(const QString& fileName, TIEBitmap& bitmap, TIOParamsVals& params) {
    TImageIO io(&bitmap);
    io.Params().SetImageIndex(0);
    try {
        io.LoadFromFileAuto(fileName.toStdString());
    } catch (const std::exception& e) {
        return Reason(e.what(), "");
    }
    if (io.Aborting || bitmap.IsEmpty())
        return Reason(io.LastError(), "the file is damaged or is not an image this viewer reads");
    params.Assign(io.Params());
    return {};
}

// Appends one page for each readable file and returns the new indices in the order of the files. A
// bad file does not stop the others; failures are gathered and shown in one message at the end.
// Callers renew the captions and the view themselves, as the inserting commands first move the new
// pages.
std::vector<int> TForm3::AppendFiles(const QStringList& files) {
    std::vector<int> added;
    QStringList failures, reasons;
    for (const QString& f : files) {
        RememberFolder(f);
        TIEBitmap bmp;
        TIOParamsVals params;
        const QString why = ReadPageFile(f, bmp, params);
        if (!why.isEmpty()) {
            failures << f;
            reasons << why;
            continue;
        }
        // The page is created only after its file was read, so a failure leaves no empty page
        // behind.
        const int at = pages_.AppendImage();
        pages_.SetImageMove(at, std::move(bmp));
        if (TIOParamsVals* rec = pages_.GetImageMIO().GetParams(at)) rec->Assign(params);
        added.push_back(at);
    }
    if (!added.empty()) SetModified(true);
    if (failures.size() == 1) {
        prompts_->ShowError(this, QString("No page was added: %1 could not be read (%2).").arg(failures[0], reasons[0]));
    } else if (!failures.isEmpty()) {
        QString text = "These files could not be read and added no page:";
        for (qsizetype i = 0; i < failures.size(); ++i) text += QString("\n%1 (%2)").arg(failures[i], reasons[i]);
        prompts_->ShowError(this, text);
    }
    return added;
}

void TForm3::Appendfromfile1Click() {
    // The whole dialog record is replaced, so nothing remains from an earlier command. The flag is
    // false here and true in the commands that take several files.
    openDialog_ = {"Select file to append", kImageFilter, false, DialogFolder()};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    if (AppendFiles({files.first()}).empty()) return;
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Appendfromfiles1Click() {
    openDialog_ = {"Select file to append", kImageFilter, true, DialogFolder()};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    if (AppendFiles(files).empty()) return;
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertfromfile1Click() {
    // Remembered before the dialog opens and pages are appended: the new page is first added at
    // the end and then moved to this place. With A B C D and B selected, the result is A X B C D.
    const int s = pages_.SelectedImage();
    openDialog_ = {"Select file to insert", kImageFilter, false, DialogFolder()};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    const std::vector<int> added = AppendFiles({files.first()});
    if (added.empty()) return;
    // The move keeps the selected index: the selection stays at n, which now holds the page that was
    // last before the insertion, and that page is shown.
    pages_.MoveImage(added.front(), s);
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Insertfromfiles1Click() {
    const int s = pages_.SelectedImage();
    openDialog_ = {"Select file to insert", kImageFilter, true, DialogFolder()};
    const QStringList files = prompts_->OpenFiles(this, openDialog_);
    if (files.isEmpty()) return;
    // A move to s shifts only the pages between s and the old place, so the indices of the files
    // still to be moved stay valid. With A B, s = 1 and files X and Y the list goes from A B X Y
    // to A X B Y and then to A Y X B.
    const std::vector<int> added = AppendFiles(files);
    if (added.empty()) return;
    // Each file lands at s in front of the ones inserted before it.
    for (int last : added) pages_.MoveImage(last, s);
    RefreshPageCaptions();
    ImageMView1Click();
}

void TForm3::Delete1Click() {
    // The page view keeps the deleted page until another command shows the selection.
    const int s = pages_.SelectedImage();
    // Deleting counts as a change only when a page is really selected.
    if (s >= 0 && s < pages_.GetImageCount()) SetModified(true);
    pages_.DeleteImage(s);
    RefreshPageCaptions();
}

// ---------------------------------------------------------------- saving, help, exit

void TForm3::SaveMultiPagerasterimageas1Click() { SaveDocumentAs(); }

// Returns true only when the document was saved. MayLeaveDocument hands this result on, so
// cancelling the file dialog also cancels leaving the document.
bool TForm3::SaveDocumentAs() {
    saveDialog_.Filter = kMultiPageSaveFilter;
    saveDialog_.Directory = DialogFolder();
    const QString name = prompts_->SaveFile(this, saveDialog_);
    if (name.isEmpty()) return false;
    return SaveDocumentTo(name);
}

// Writes all pages to the named file and reports problems itself; the caller learns only whether
// it worked. On a failure the modified flag stays set, so the changes are still asked about later.
bool TForm3::SaveDocumentTo(const QString& name) {
    RememberFolder(name);
    WaitForDocument();
    TImageMIO& mio = pages_.GetImageMIO();
    const std::string suffix = QFileInfo(name).suffix().toStdString();
    const TIEFormatRow* row = IEFormatRowForExtension(suffix);
    // Refuses before anything is written if the extension is unknown, its format has no writer,
    // the row found does not list it, or documents of that kind can only be read.
    if (!row || !row->saveFile || !IEFormatHasExtension(*row, suffix) || IEFormatDocumentReadOnly(*row, suffix)) {
        prompts_->ShowError(this, "The document could not be saved to " + name +
                                      ": no multipage format is written for the extension \"" +
                                      QFileInfo(name).suffix() + "\".");
        return false;
    }
    bool saved = false;
    try {
        // The saved tags describe the document as edited here, not where its pages came from.
        mio.DescribeOwnPages();
        mio.SaveToFile(name.toStdString());
        if (mio.Aborting) {
            prompts_->ShowError(this, "The document could not be saved to " + name + ": " +
                                          Reason(mio.AbortReason, "the writer stopped") + ".");
            return false;
        }
        // A save the user cancelled on the way (the video compression question) writes nothing.
        saved = QFileInfo::exists(name);
    } catch (const std::exception& e) {
        prompts_->ShowError(this, "The document could not be saved to " + name + ": " + Reason(e.what(), "") + ".");
    }
    if (saved) {
        SetModified(false);
        // A converted document keeps its own name in the title, matching its place in the list;
        // any other document takes the name it was saved under.
        if (!showingConverted_) SetDocumentName(name);
    }
    return saved;
}

// Saves what the page view holds, with the parameters ImageMView1Click copied there, rather than a
// page from the list. The modified flag is left alone, because the document as a whole has not
// been saved.
void TForm3::Savecurrentpage1Click() {
    saveDialog_.Filter = kImageFilter;
    saveDialog_.Directory = DialogFolder();
    const QString name = prompts_->SaveFile(this, saveDialog_);
    if (name.isEmpty()) return;
    RememberFolder(name);
    const std::string target = name.toStdString();
    try {
        TImageIO& io = imageVect1_->GetImageIO();
        if (io.AttachedIEBitmap() && io.AttachedIEBitmap()->IsEmpty()) {
            prompts_->ShowError(this, "The page could not be saved to " + name + ": there is no page to save.");
            return;
        }
        // Written beside the target and renamed over it when complete (mode, owner and links kept).
        io.SaveToFile(target);
        if (io.Aborting || !QFileInfo::exists(name))
            prompts_->ShowError(this, "The page could not be saved to " + name + ": " +
                                          Reason(io.LastError(), "no image format is written for this extension") +
                                          ".");
    } catch (const std::exception& e) {
        prompts_->ShowError(this, "The page could not be saved to " + name + ": " + Reason(e.what(), "") + ".");
    }
}

// True means that the caller may replace or close the document. Choosing to save counts only if
// the save succeeds. Discarding clears the flag, so the question does not come up again for the
// same changes.
bool TForm3::MayLeaveDocument() {
    if (!modified_) return true;
    const QString what = documentName_.isEmpty() ? QString("The document") : QFileInfo(documentName_).fileName();
    switch (prompts_->AskSaveChanges(this, what + " has been changed. Do you want to save the changes?")) {
    case TSaveChangesAnswer::Save: return SaveDocumentAs();
    case TSaveChangesAnswer::Discard: SetModified(false); return true;
    case TSaveChangesAnswer::Cancel: return false;
    }
    // Reached only by a value outside the three answers; the document is then kept.
    return false;
}

void TForm3::SetModified(bool modified) {
    modified_ = modified;
    // Qt shows the modified state in place of "[*]" in the title and warns if the mark is absent.
    // The plain caption of an unnamed document has none.
    if (windowTitle().contains("[*]")) setWindowModified(modified);
}

void TForm3::SetDocumentName(const QString& name) {
    documentName_ = name;
    UpdateTitle();
}

// A named document reads "scan.tif[*] - View / Edit multipage file", where Qt puts a star for the
// mark while there are changes. The state is applied again after the title is set, because an
// unnamed document may have been modified while the title had no mark.
void TForm3::UpdateTitle() {
    if (documentName_.isEmpty())
        setWindowTitle(kCaption);
    else
        setWindowTitle(QFileInfo(documentName_).fileName() + "[*] - " + kCaption);
    if (windowTitle().contains("[*]")) setWindowModified(modified_);
}

// Index 1 of 5 pages reads "page 2 of 5". Without a valid selection, as after Open1Click, only the
// count is given.
QString TForm3::PageStatus() const {
    const int n = pages_.GetImageCount();
    const int s = pages_.SelectedImage();
    if (n == 0) return "no pages";
    if (s < 0 || s >= n) return n == 1 ? QString("1 page") : QString("%1 pages").arg(n);
    return QString("page %1 of %2").arg(s + 1).arg(n);
}

// Empty for a document opened from the menu, which has no place among the converted ones.
QString TForm3::DocumentStatus() const {
    if (!showingConverted_ || ConvertedFiles.isEmpty()) return {};
    return QString("document %1 of %2").arg(CurrentDocument + 1).arg(ConvertedFiles.size());
}

void TForm3::UpdateStatus() {
    // The labels are made late in the constructor, so an earlier call has nothing to fill in.
    if (!pageStatus_) return;
    pageStatus_->setText(PageStatus());
    documentStatus_->setText(DocumentStatus());
}

// The folder used last wins over the folder of the open document. An empty result leaves the
// choice to the dialog.
QString TForm3::DialogFolder() const {
    if (!lastFolder_.isEmpty()) return lastFolder_;
    if (!documentName_.isEmpty()) return QFileInfo(documentName_).absolutePath();
    return {};
}

void TForm3::RememberFolder(const QString& file) {
    // Stored as an absolute path, so it still holds if the working directory changes.
    if (!file.isEmpty()) lastFolder_ = QFileInfo(file).absolutePath();
}

// Zooming out divides by the same factor, so one step in and one step out return to the starting
// size.
void TForm3::ZoomIn1Click() { imageVect1_->SetZoom(imageVect1_->Zoom() * 1.25); }
void TForm3::ZoomOut1Click() { imageVect1_->SetZoom(imageVect1_->Zoom() / 1.25); }
void TForm3::FitToWindow1Click() { imageVect1_->FitToWindow(); }

void TForm3::Exit1Click() {
    if (!MayLeaveDocument()) return;
    // The question has been answered: closing the windows does not ask again.
    SetModified(false);
    // A handler that has been set takes over the exit entirely; otherwise all windows of the
    // program are closed.
    if (exitHandler_)
        exitHandler_();
    else
        QApplication::closeAllWindows();
}

// The copy beside the program is preferred. The installed path is returned only if that copy is
// missing and the installed one exists, so with neither present the result names a file that is
// not there. cleanPath removes the "..": /usr/bin/../share becomes /usr/share.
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
