// The sign-up screen: user name, e-mail, password, full name, biography and
// an optional avatar cropped to a circle from a picture file. One call to
// the service client creates the account; on success the account goes to
// signUpsuccessBlock, whose owner replaces the whole login interface.
// Shown window-modal over the sign-in screen; "Sign In" closes it.
#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "app/LSLogin/ImageCropperDialog.h"

#include "KTComm/RESTful/Models/KTAccount.h"

// The round avatar: a picture clipped to a circle, or a placeholder; a
// click emits clicked().
class AvatarView : public QWidget {
  Q_OBJECT

 public:
  explicit AvatarView(QWidget* parent = nullptr);
  QImage image() const { return image_; }
  void setImage(const QImage& image);
  // 1 once the user has chosen an avatar; the only record that one was chosen.
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  QSize sizeHint() const override { return {96, 96}; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QImage image_;
  int tag_ = 0;
};

class SignUpController : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kAvatarSide = 256;

  explicit SignUpController(QWidget* parent = nullptr);
  ~SignUpController() override;

  // Called with the new account after a successful sign-up.
  std::function<void(const std::shared_ptr<KTAccount>&)> signUpsuccessBlock;

  bool shouldAutorotate() const;
  unsigned supportedInterfaceOrientations() const;

  // Signs up with the form; does nothing while user name, e-mail or
  // password is empty.
  void clickSignUpAction();
  // Back to the sign-in screen.
  void clickSignInAction();
  // Opens the picture chooser (readable image types only).
  void clickAvatarAction();
  // A picture file was chosen: it is decoded (within Qt's allocation limit,
  // turned as its metadata says) and offered to the cropper.
  void imagePickerController(const QString& path);
  // The cropper's answers.
  void imageCropped(const QImage& image);
  void cropCancelled();

  AvatarView* avatarImg() const { return avatarImg_; }
  ImageCropperDialog* cropper() const { return cropper_; }
  QFileDialog* picker() const { return picker_; }

 private:
  void decorate();
  void hideIndicator();

  QPointer<QWidget> carrier_;
  QPointer<QFrame> inputCarrier_;
  QPointer<AvatarView> avatarImg_;
  QPointer<QFrame> seperator1_, seperator2_, seperator3_, seperator4_;
  QPointer<QPushButton> signUpBtn_;
  QPointer<QLineEdit> userNameLbl_, emailLbl_, passwordLbl_, fullNameLbl_, biographyLbl_;
  QPointer<QPushButton> signInBtn_;
  QPointer<ImageCropperDialog> cropper_;
  QPointer<QFileDialog> picker_;
  QPointer<QWidget> hud_;
};
