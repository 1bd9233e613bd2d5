#include "texture_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "gl_rgba.h"

namespace {

// What a path that is not a regular file is, for the reader of the message.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode)) return "it is a character device";
  if (S_ISBLK(mode)) return "it is a block device";
  return "it is not a regular file";
}

// A decode that ran out of memory; the readers do not always say so.
const char kTooLarge[] = "the picture is too large to decode";

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 6 tells that a reader refused a picture over its allocation limit only
// in a warning; the read then fails as bad data or an unknown format. The
// handler keeps that warning off standard error and notes it.
bool gOverAllocationLimit = false;
QtMessageHandler gPreviousHandler = nullptr;

void NoteAllocationLimit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains("exceeds the current allocation limit")) {
    gOverAllocationLimit = true;
    return;
  }
  if (gPreviousHandler != nullptr) gPreviousHandler(type, context, message);
}

// Has the handler note Qt's refusals for as long as it lives.
class AllocationLimitWatch {
 public:
  AllocationLimitWatch() {
    gOverAllocationLimit = false;
    gPreviousHandler = qInstallMessageHandler(NoteAllocationLimit);
  }
  ~AllocationLimitWatch() { qInstallMessageHandler(gPreviousHandler); }
  AllocationLimitWatch(const AllocationLimitWatch&) = delete;
  AllocationLimitWatch& operator=(const AllocationLimitWatch&) = delete;
  bool refused() const { return gOverAllocationLimit; }
};
#endif

}  // namespace

QSize FitWithin(const QSize& size, int limit) {
  if (!size.isValid() || limit <= 0) return size;
  if (size.width() <= limit && size.height() <= limit) return size;
  const qint64 w = size.width();
  const qint64 h = size.height();
  // Scale the longer side to the limit; round the other, never below 1.
  if (w >= h) return QSize(limit, static_cast<int>(std::max<qint64>(1, (h * limit + w / 2) / w)));
  return QSize(static_cast<int>(std::max<qint64>(1, (w * limit + h / 2) / h)), limit);
}

QString PrintableText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const ushort u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u < 0xa0))
      out += QString("\\x%1").arg(u, 2, 16, QChar('0'));
    else
      out += c;
  }
  return out;
}

QString DescribeOpenFailure(const QString& path, int err) {
  struct stat st;
  const QByteArray name = QFile::encodeName(path);
  if (err != ENOENT && stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) return KindOf(st.st_mode);
  switch (err) {
    case ENOENT:
      return "no such file";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ELOOP:
      return "too many symbolic links";
    default:
      return QString::fromLocal8Bit(strerror(err));
  }
}

int OpenTextureFile(const QString& path, QString* error) {
  const QByteArray name = QFile::encodeName(path);
  // The path's type is read on an O_PATH descriptor, which opens nothing: a
  // FIFO's waiting writer is not let through, a device's driver does not
  // run (a serial line's modem lines stay as they are).
  const int at = open(name.constData(), O_PATH | O_CLOEXEC);
  if (at < 0) {
    *error = DescribeOpenFailure(path, errno);
    return -1;
  }
  struct stat st;
  const bool known = fstat(at, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    *error = known ? QString(KindOf(st.st_mode)) : QString::fromLocal8Bit(strerror(errno));
    close(at);
    return -1;
  }
  // That same file, opened for reading through the descriptor: whatever
  // the path names by now is not opened.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(("/proc/self/fd/" + std::to_string(at)).c_str(), flags);
  int err = errno;
  if (fd < 0 && err == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    // No /proc (a chroot, a container without it): the path again, and it
    // must still be the same regular file.
    fd = open(name.constData(), flags);
    err = errno;
    struct stat again;
    if (fd >= 0 && (fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
      close(fd);
      close(at);
      *error = "the file changed while it was opened";
      return -1;
    }
  }
  close(at);
  if (fd < 0) {
    *error = DescribeOpenFailure(path, err);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

TextureImage ReadTextureImage(int fd, int limit) {
  TextureImage result;
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    result.error = file.errorString();
    return result;
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // Qt 6's own bound on what one decode may allocate (in MB), set to the
  // budget for a whole picture: Qt 6 refuses what is larger before it
  // allocates, Qt 5 only has the checks below and the decoder's limits.
  QImageReader::setAllocationLimit(static_cast<int>(kWholePictureBudget >> 20));
  const AllocationLimitWatch qtLimit;
#endif
  QImageReader reader(&file);
  const QSize size = reader.size();  // from the header, without decoding
  const bool wholeTooLarge = size.isValid() && 4ll * size.width() * size.height() > kWholePictureBudget;
  const QString tooLarge = QString("the picture, %1 x %2, is too large to decode").arg(size.width()).arg(size.height());
  // A reader that cannot scale while it reads holds the whole picture first.
  if (wholeTooLarge && !reader.supportsOption(QImageIOHandler::ScaledSize)) {
    result.error = tooLarge;
    return result;
  }
  const QSize target = FitWithin(size, limit);
  const bool scaledRead = target != size;
  if (scaledRead) reader.setScaledSize(target);

  QImage image;
  errno = 0;
  if (!reader.read(&image)) {
    // The readers report a failed allocation as bad data; errno may still
    // tell, and a picture too large to hold whole explains it as well.
    if (wholeTooLarge) {
      result.error = tooLarge;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    } else if (qtLimit.refused()) {
      result.error = kTooLarge;
#endif
    } else if (errno == ENOMEM) {
      result.error = kTooLarge;
    } else {
      result.error = PrintableText(reader.errorString());
    }
    return result;
  }
  // The picture's own size: the header's when the reader scaled for us,
  // else what came out, which a header (an icon's directory, say) may
  // understate or not give at all.
  const QSize own = scaledRead ? size : image.size();
  if (image.width() > limit || image.height() > limit)
    image = image.scaled(FitWithin(image.size(), limit), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  result.pixels = ToGlRgba(image);
  if (result.pixels.isNull()) {
    result.error = kTooLarge;
    return result;
  }
  result.width = own.width();
  result.height = own.height();
  return result;
}

TextureImage LoadTextureImage(const QString& path, int limit) {
  TextureImage result;
  const int fd = OpenTextureFile(path, &result.error);
  if (fd < 0) return result;
  result = ReadTextureImage(fd, limit);
  close(fd);
  return result;
}
