// TForm3: the viewer and editor of multipage raster documents ("View / Edit multipage file"): a column
// of page thumbnails (ImageMView1) beside the current page (ImageVect1). It steps through the documents
// of the conversion runs (ConvertedFiles) and their pages, edits the page list and saves it.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <vector>
#include <functional>
#include <memory>

#include "imageio/imagemview.h"
#include "imagecore/params.h"
#include "viewer/prompts.h"

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QToolButton;
class QTimer;
class QProgressBar;

namespace vellumor {

class TImageMViewWidget;
class TImageVect;
class TIEProgressiveLoad;

class TForm3 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;

    // Output paths of every conversion run, in run order; never emptied.
    QStringList ConvertedFiles;
    // Index into ConvertedFiles of the converted document shown; 0 each time the window is shown.
    int CurrentDocument = 0;

    // The about box of the application (set at start-up); Help / About calls it.
    void SetAboutHandler(std::function<void()> handler) { aboutHandler_ = std::move(handler); }
    // What File / Exit does (close the main window); by default every top-level window is closed.
    void SetExitHandler(std::function<void()> handler) { exitHandler_ = std::move(handler); }
    // Replaces the dialogs (tests answer them); the form keeps a reference, not ownership.
    void SetPrompts(TViewerPrompts* prompts) { prompts_ = prompts ? prompts : &qtPrompts_; }

    // The page list of the open document (the thumbnail view's pages).
    TImageMView& Pages() { return pages_; }
    TImageMViewWidget* ImageMView1() const { return imageMView1_; }
    TImageVect* ImageVect1() const { return imageVect1_; }
    // Settings of the shared open dialog as the last command left them.
    const TFileDialogSetup& OpenImageDialog1() const { return openDialog_; }
    const TFileDialogSetup& SaveImageDialog1() const { return saveDialog_; }
    // The help page Contents opens: html/Description.htm beside the program.
    static QString HelpFileName();
    // Finishes a document still loading in the background (every page in the list).
    void WaitForDocument();
    bool DocumentLoading() const;
    // Opens the viewer on documents given from outside (the command line): they become the documents
    // Previous and Next step through, and the first one is shown.
    void ViewFiles(const QStringList& files);
    // The file the page list was loaded from (empty when none) and whether it was changed since.
    QString DocumentFileName() const { return documentName_; }
    bool DocumentModified() const { return modified_; }
    // The status bar texts: "page x of y" and "document n of m".
    QString PageStatus() const;
    QString DocumentStatus() const;

    // Captions and filters of the dialogs.
    static const QString kOpenFilter;
    static const QString kImageFilter;
    static const QString kMultiPageSaveFilter;

public slots:
    void FormShow();
    void LoadCurrentDocument();
    void RefreshPageCaptions();
    void ImageMView1Click();
    void SpeedButton7Click();
    void SpeedButton8Click();
    void SpeedButton9Click();
    void SpeedButton10Click();
    void Previous1Click();
    void Next1Click();
    void Open1Click();
    void SaveMultiPagerasterimageas1Click();
    void Savecurrentpage1Click();
    void Exit1Click();
    void Movedown1Click();
    void Moveup1Click();
    void Reverse1Click();
    void Appendblankpage1Click();
    void Appendfromfile1Click();
    void Appendfromfiles1Click();
    void Insertblankpage1Click();
    void Insertfromfile1Click();
    void Insertfromfiles1Click();
    void Delete1Click();
    void Contents1Click();
    void About1Click();
    void ZoomIn1Click();
    void ZoomOut1Click();
    void FitToWindow1Click();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenus();
    QToolButton* AddSpeedButton(QFrame* panel, const char* name, const char* hint, int icon);
    void TintSpeedButton(QToolButton* button);
    // Clears the page list and loads a document into it (TIFF documents: the first page now, the rest
    // in the background).
    void LoadDocument(const QString& fileName);
    void ReportPartialLoad();
    void StopLoading();
    void PumpLoad();
    void ShowErrors(const std::function<void()>& action);
    // Reports a load that did not bring every page; false when no page at all could be read.
    bool ReportLoad(const QString& fileName, int pagesBefore);
    // Reads the first image of a file for a new page; on failure says nothing and returns the reason.
    QString ReadPageFile(const QString& fileName, TIEBitmap& bitmap, TIOParamsVals& params);
    // Appends the first image of each file; files that cannot be read are named in one message and add
    // nothing. Returns the indexes of the new pages.
    std::vector<int> AppendFiles(const QStringList& files);
    // Writes the page list to a file chosen in the save dialog; false when cancelled or failed.
    bool SaveDocumentAs();
    bool SaveDocumentTo(const QString& name);
    // With unsaved changes: asks whether to save them; false when the user chose not to go on.
    bool MayLeaveDocument();
    void SetModified(bool modified);
    void SetDocumentName(const QString& name);
    void UpdateTitle();
    void UpdateStatus();
    // Frees the pages and the page view (the window is closed).
    void ReleaseDocument();
    QString DialogFolder() const;
    void RememberFolder(const QString& file);

    TImageMView pages_;
    TImageMViewWidget* imageMView1_ = nullptr;
    TImageVect* imageVect1_ = nullptr;
    TFileDialogSetup openDialog_{"Open file", {}, false};
    TFileDialogSetup saveDialog_{"Save file", {}, false};
    TQtViewerPrompts qtPrompts_;
    TViewerPrompts* prompts_ = &qtPrompts_;
    std::function<void()> aboutHandler_;
    std::function<void()> exitHandler_;
    std::unique_ptr<TIEProgressiveLoad> loading_;
    QTimer* loadTimer_ = nullptr;
    QProgressBar* loadProgress_ = nullptr;
    QLabel* pageStatus_ = nullptr;
    QLabel* documentStatus_ = nullptr;
    int statusHandle_ = 0;
    QString documentName_;
    bool showingConverted_ = false; // the page list holds ConvertedFiles[CurrentDocument]
    bool modified_ = false;
    QString lastFolder_;
};

} // namespace vellumor
