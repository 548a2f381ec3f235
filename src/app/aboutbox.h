// The about box: product name, version, and two link labels (the maker's home page and support
// address, both taken from the settings so a distributor can change them).
#pragma once

#include <QDialog>
#include <QLabel>

namespace vellumor {

// A label that shows an address as a link and opens it when clicked.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    TLinkLabel(const QString& text, const QString& url, QWidget* parent);
    const QString& Url() const { return url_; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString url_;
};

// Settings of the about box: section "About", values "HomePage" and "Support".
QString HomePageAddress();
QString SupportAddress();

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
};

} // namespace vellumor
