// TForm3: the viewer and editor of multipage raster documents ("View / Edit multipage file"): a column
// of page thumbnails (ImageMView1) beside the current page (ImageVect1). It steps through the documents
// of the conversion runs (ConvertedFiles) and their pages, edits the page list and saves it.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>

#include "imageio/imagemview.h"
#include "viewer/prompts.h"

class QAction;
class QFrame;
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

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenus();
    QToolButton* AddSpeedButton(QFrame* panel, const char* name, const char* hint, int icon);
    // Clears the page list and loads a document into it (TIFF documents: the first page now, the rest
    // in the background).
    void LoadDocument(const QString& fileName);
    void ReportPartialLoad();
    void StopLoading();
    void PumpLoad();
    void ShowErrors(const std::function<void()>& action);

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
};

} // namespace vellumor
