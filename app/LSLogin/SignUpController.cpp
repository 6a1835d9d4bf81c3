/*
 * Builds the sign-up dialog and the round avatar control it uses. The constructor builds a
 * scrolling form, sets focus and the tail of the tab order, then sizes the dialog to the screen.
 * clickSignUpAction checks the three required fields, fills a KTRegister and calls the REST
 * client; its callbacks check a QPointer before touching the dialog. Choosing an avatar goes from
 * the file picker, through a queued imagePickerController, to an ImageCropperDialog, and then to
 * imageCropped, which sets the image and tag 1 that clickSignUpAction checks before attaching it.
 * picker_, cropper_ and hud_ each track at most one such window.
 */
#include "app/LSLogin/SignUpController.h"

#include <QBuffer>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTRegister.h"
#include "NLUtility/NLDeviceHelper.h"
#include "NLUtility/Store/NLStore.h"
#include "NLUtility/ui/NLImageHelper.h"
#include "NLUtility/ui/NLViewHelper.h"
#include "app/I18N.h"
#include "app/LSLogin/ErrorOverlay.h"
#include "app/LSLogin/ImageCropperDialog.h"
#include "app/LSLogin/LoginStyle.h"
#include "platform/foundation/Log.h"
#include "platform/qt/ProgressHUD.h"

AvatarView::AvatarView(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Fixed to its own sizeHint, so layouts never stretch the avatar.
  setFixedSize(sizeHint());
  setToolTip(localizedString("Choose a picture"));
}

void AvatarView::setImage(const QImage& image) {
  image_ = image;
  update();
}

void AvatarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Circular: corner radius half the width.
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPainterPath circle;
  circle.addEllipse(r);
  p.setClipPath(circle);
  if (!image_.isNull()) {
    // The picture is stretched over the inset square, then clipped to the circle.
    p.drawImage(r, image_);
  } else {
    p.fillPath(circle, QColor(236, 239, 242));
    // A head and shoulders in place of a picture.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(176, 184, 192));
    const double w = r.width();
    // Example: at an inset width of 100 the head is a circle of radius 17 centred 38 down, and the
    // shoulders are an ellipse 34 by 30 centred 92 down, cut off at the circle's edge.
    p.drawEllipse(QPointF(r.center().x(), r.top() + w * 0.38), w * 0.17, w * 0.17);
    p.drawEllipse(QPointF(r.center().x(), r.top() + w * 0.92), w * 0.34, w * 0.30);
  }
  // Clipping is turned off so the outline is not cut by the clip path; it takes the highlight
  // colour while the control has focus.
  p.setClipping(false);
  p.setPen(QPen(hasFocus() ? palette().color(QPalette::Highlight) : QColor(210, 214, 218), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r);
}

void AvatarView::mouseReleaseEvent(QMouseEvent* event) {
  // Fires on release only while the pointer is still inside, so a press dragged off the control
  // does not click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void AvatarView::keyPressEvent(QKeyEvent* event) {
  // Space, Return and Enter all click; other keys go on to QWidget's handling.
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

namespace {

// The whole form when the screen has room for it, else as much as fits
// (the main window is fitted the same way).
void fitIntoScreen(QDialog* dialog, QScrollArea* scroll, QWidget* parent) {
  // Without a parent the primary screen is used; with no screen at all the dialog keeps its
  // current size.
  QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // Polishing first applies the style sheet, so the size hints include its paddings and fonts.
  dialog->ensurePolished();
  scroll->widget()->ensurePolished();
  // Room for a title bar and borders, which are not known before the window
  // manager has framed the dialog.
  const QSize room = screen->availableGeometry().size().shrunkBy(QMargins(4, 32, 4, 4));
  const QSize form = scroll->widget()->sizeHint().expandedTo(scroll->widget()->minimumSizeHint());
  // Example: a 420x620 form on a 1280x680 available area (room 1272x644) keeps 420x620; on a
  // 960x540 area (room 952x504) the height is cut to 504 and the form scrolls.
  dialog->resize(form.expandedTo(dialog->minimumSize()).boundedTo(room));
}

}  // namespace

SignUpController::SignUpController(QWidget* parent) : QDialog(parent) {
  setObjectName("SignUpController");
  setWindowTitle(localizedString("Sign Up"));
  // Window-modal: it blocks the window it is parented to, not the whole application.
  setWindowModality(Qt::WindowModal);
  setStyleSheet(loginStyleSheet());
  const I18N* text = I18N::shared();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The form scrolls when the screen is shorter than the form (a small
  // screen, a large scale factor) instead of running off the screen.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("signUpScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes from control to control, scrolling each into view
  outer->addWidget(scroll);
  // setWidget reparents carrier_; its object name selects the sheet's white background.
  carrier_ = new QWidget;
  carrier_->setObjectName("signUpCarrier");
  scroll->setWidget(carrier_);
  auto* layout = new QVBoxLayout(carrier_);
  layout->setContentsMargins(40, 28, 40, 28);
  layout->setSpacing(14);
  // This stretch and the one after the buttons centre the form vertically when the dialog is
  // taller than it.
  layout->addStretch();

  auto* title = new QLabel(localizedString("Create your account"), carrier_);
  title->setObjectName("loginTitle");
  title->setAlignment(Qt::AlignHCenter);
  layout->addWidget(title);

  avatarImg_ = new AvatarView(carrier_);
  avatarImg_->setObjectName("avatarImg");
  layout->addWidget(avatarImg_, 0, Qt::AlignHCenter);
  auto* avatarHint = new QLabel(localizedString("Click the picture to choose an avatar"), carrier_);
  avatarHint->setObjectName("avatarHint");
  avatarHint->setAlignment(Qt::AlignHCenter);
  layout->addWidget(avatarHint);

  inputCarrier_ = new QFrame(carrier_);
  inputCarrier_->setObjectName("inputCarrier");
  auto* fields = new QVBoxLayout(inputCarrier_);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(0);
  // field and hairline add to fields in call order, so the calls below set the visual order, with
  // a hairline between each pair of fields.
  auto field = [&](const char* name, const QString& placeholder) {
    auto* edit = new QLineEdit(inputCarrier_);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    fields->addWidget(edit);
    return edit;
  };
  auto hairline = [&](const char* name) {
    QFrame* line = loginHairline(inputCarrier_, name);
    fields->addWidget(line);
    return line;
  };
  userNameLbl_ = field("userNameLbl", text->userName());
  seperator1_ = hairline("seperator1");
  emailLbl_ = field("emailLbl", localizedString("E-mail"));
  seperator2_ = hairline("seperator2");
  passwordLbl_ = field("passwordLbl", text->password());
  passwordLbl_->setEchoMode(QLineEdit::Password);
  seperator3_ = hairline("seperator3");
  fullNameLbl_ = field("fullNameLbl", localizedString("%1 (optional)").arg(text->fullName()));
  seperator4_ = hairline("seperator4");
  biographyLbl_ = field("biographyLbl", localizedString("%1 (optional)").arg(text->biography()));
  layout->addWidget(inputCarrier_);

  signUpBtn_ = new QPushButton(localizedString("Sign Up"), carrier_);
  signUpBtn_->setObjectName("signUpBtn");
  signUpBtn_->setProperty("primary", true);
  // As the default button, Sign Up is pressed by Return in the dialog's fields.
  signUpBtn_->setDefault(true);
  layout->addWidget(signUpBtn_);

  signInBtn_ = new QPushButton(localizedString("Back to Sign In"), carrier_);
  signInBtn_->setObjectName("signInBtn");
  signInBtn_->setProperty("outlined", true);
  layout->addWidget(signInBtn_);
  layout->addStretch();

  decorate();

  connect(signUpBtn_, &QPushButton::clicked, this, [this] { clickSignUpAction(); });
  connect(signInBtn_, &QPushButton::clicked, this, [this] { clickSignInAction(); });
  connect(avatarImg_, &AvatarView::clicked, this, [this] { clickAvatarAction(); });
  setMinimumWidth(420);
  // Typing starts in the first field; the avatar comes after the form.
  userNameLbl_->setFocus();
  // Only the tail of the chain is set: after the biography come the two buttons, then the avatar
  // last.
  setTabOrder(biographyLbl_, signUpBtn_);
  setTabOrder(signUpBtn_, signInBtn_);
  setTabOrder(signInBtn_, avatarImg_);
  // Called last, once every widget exists and the minimum width is set, so both count in the size.
  fitIntoScreen(this, scroll, parent);
}

SignUpController::~SignUpController() = default;

void SignUpController::decorate() {
  for (QFrame* line : {seperator1_.data(), seperator2_.data(), seperator3_.data(), seperator4_.data()})
    NLViewHelper::updateConstraintHeightValue(line, 0.5);
  // The outline in the brand's sign-in colour; rounded corners come from
  // the style sheet.
  const QColor c = I18C::shared()->kColorSignInBtn();
  // Each placeholder occurs twice and .arg fills every occurrence. Example: colour (10, 20, 30)
  // gives a border of rgb(10, 20, 30) and a focus fill of rgba(10, 20, 30, 40).
  signInBtn_->setStyleSheet(
      QString("QPushButton#signInBtn { border: 1.5px solid rgb(%1, %2, %3); color: rgb(%1, %2, %3); }"
              "QPushButton#signInBtn:focus { outline: none; background: rgba(%1, %2, %3, 40); }")
          .arg(c.red())
          .arg(c.green())
          .arg(c.blue()));
}

bool SignUpController::shouldAutorotate() const { return NLObjectHelper::isPad(); }

unsigned SignUpController::supportedInterfaceOrientations() const { return NLObjectHelper::isPad() ? 0xFFFFFFFFu : 2u; }

void SignUpController::hideIndicator() {
  // hud_ is reset after hiding, so a second call does nothing.
  if (hud_) {
    static_cast<kv::qt::ProgressHUD*>(hud_.data())->hide(true);
    hud_ = nullptr;
  }
}

void SignUpController::clickSignUpAction() {
  const QString username = userNameLbl_->text(), email = emailLbl_->text(), password = passwordLbl_->text();
  // Only emptiness counts: blanks are sent as typed.
  if (username.isEmpty() || email.isEmpty() || password.isEmpty()) return;
  for (QLineEdit* f :
       {userNameLbl_.data(), emailLbl_.data(), fullNameLbl_.data(), passwordLbl_.data(), biographyLbl_.data()})
    f->clearFocus();

  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setUsername(username.toStdString());
  reg->setEmail(email.toStdString());
  reg->setPassword(password.toStdString());
  reg->setDisplayName(fullNameLbl_->text().toStdString());
  reg->setBiography(biographyLbl_->text().toStdString());
  // Only imageCropped sets tag 1, so the drawn placeholder is never sent.
  if (avatarImg_->tag() == 1 && !avatarImg_->image().isNull())
    reg->setAvatarBase64(NLImageHelper::encodeToBase64String(avatarImg_->image()).toStdString());

  // Any earlier HUD is hidden first, so only one is on the dialog.
  hideIndicator();
  hud_ = kv::qt::ProgressHUD::showHUDAddedTo(this);
  QPointer<SignUpController> self(this);
  // The callbacks may run after the dialog is gone; reg is captured so the avatar can still be
  // read on success.
  KTRestfulKova::def()->signUpWithRegister(
      reg,
      [self, reg](const std::shared_ptr<KTAccount>& account) {
        // The avatar default follows the account even when the screen is gone.
        std::optional<nlohmann::json> avatar;
        if (reg->avatarBase64()) avatar = *reg->avatarBase64();
        NLStore::setObject(avatar, std::string(KTAccount::kAvatarKey));
        if (!self) return;
        self->hideIndicator();
        if (self->signUpsuccessBlock) self->signUpsuccessBlock(account);
      },
      [self](const std::optional<KTError>&) {
        if (!self) return;
        // The KTError is ignored, so every failure shows the same sign-up-failed text.
        ErrorOverlay::showError(self, I18N::shared()->signUpFailed());
        self->hideIndicator();
      });
}

// Going back is a reject; the sign-in screen's finished handler then moves the focus to its
// fields.
void SignUpController::clickSignInAction() { reject(); }

void SignUpController::clickAvatarAction() {
  // One picker at a time; picker_ becomes null once the picker deletes itself on close.
  if (picker_) {
    picker_->raise();
    return;
  }
  QStringList types;
  for (const QByteArray& mime : QImageReader::supportedMimeTypes()) types << QString::fromLatin1(mime);
  auto* dialog = new QFileDialog(this, localizedString("Choose an Avatar"));
  dialog->setObjectName("avatarPicker");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setMimeTypeFilters(types);
  // Offer every readable picture at once, not one type at a time.
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats()) patterns << "*." + QString::fromLatin1(format);
  // Example: readable formats png and jpg give the single filter "Images (*.png *.jpg)".
  dialog->setNameFilters(QStringList{localizedString("Images (%1)").arg(patterns.join(' '))});
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  picker_ = dialog;
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
    // Let the picker close before the cropper opens.
    QMetaObject::invokeMethod(
        this, [this, path] { imagePickerController(path); }, Qt::QueuedConnection);
  });
  dialog->open();
}

void SignUpController::imagePickerController(const QString& path) {
  QImageReader reader(path);
  // Auto-transform applies the file's orientation tag, so a rotated photo comes out upright.
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) {
    KV_LOG_WARN("The chosen avatar could not be read: %s", reader.errorString().toUtf8().constData());
    ErrorOverlay::showError(this, localizedString("This file is not a picture that can be read."));
    return;
  }
  // A cropper still open is scheduled for deletion before the new one takes its place in cropper_.
  if (cropper_) cropper_->deleteLater();
  cropper_ = new ImageCropperDialog(image, QSize(kAvatarSide, kAvatarSide), true, this);
  cropper_->setAttribute(Qt::WA_DeleteOnClose);
  connect(cropper_, &ImageCropperDialog::imageCropped, this, [this](const QImage& img) { imageCropped(img); });
  connect(cropper_, &ImageCropperDialog::cropCancelled, this, [this] { cropCancelled(); });
  cropper_->open();
}

void SignUpController::imageCropped(const QImage& image) {
  // The crop is fitted again to kAvatarSide; a null result leaves the previous avatar and tag as
  // they were, but the cropper still closes.
  QImage avatar = NLImageHelper::resizeFitToSize(image, QSize(kAvatarSide, kAvatarSide));
  if (!avatar.isNull()) {
    avatarImg_->setImage(avatar);
    avatarImg_->setTag(1);
  }
  if (cropper_) cropper_->close();
}

void SignUpController::cropCancelled() {
  // Cancelling only closes the cropper, which deletes itself; the avatar stays as it was.
  if (cropper_) cropper_->close();
}
