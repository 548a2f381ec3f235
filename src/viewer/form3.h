// TForm3: the viewer and editor of multipage raster documents ("View / Edit multipage file").
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <functional>

namespace vellumor {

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

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<void()> aboutHandler_;
};

} // namespace vellumor
