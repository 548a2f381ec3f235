#include "app/form1.h"

#include "app/prompt.h"
#include "app/skins.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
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
#include <QTableView>

namespace vellumor {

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
    button->setIcon(parent->style()->standardIcon(icon));
    button->setIconSize(QSize(14, 14));
    return button;
}
} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vellumor"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(555, 324);
    bsSkinData1 = new TSkinData(this);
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

TForm1::~TForm1() = default;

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
    ListView_Files->horizontalHeader()->setStretchLastSection(true);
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
    for (const TColorMode& mode : kColorModes) ComboBox1->addItem(QString::fromLatin1(mode.item));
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
        if (text == QLatin1String(mode.item)) {
            DeviceName = QString::fromLatin1(mode.device);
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

void TForm1::LoadSkin1Click() {
    const std::optional<int> chosen =
        Prompt().SelectSkin(this, QStringLiteral("Select skin"), SkinNames(), bsSkinData1->SkinIndex());
    if (chosen) bsSkinData1->SetSkinIndex(*chosen);
}

void TForm1::Button1Click() {}
void TForm1::BitBtn4Click() {}
void TForm1::BitBtn10Click() {}
void TForm1::BitBtn5Click() {}
void TForm1::Button3Click() {}
void TForm1::Button4Click() { StopRequested = true; }

} // namespace vellumor
