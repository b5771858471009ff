/*
 * Reads files for the test host through a descriptor that is checked with fstat before any byte is
 * read. Model files are verified as FlatBuffers and then walked for their declared inputs, while
 * input files must have exactly the size of their tensor. The two entry points fail differently:
 * readExactly throws, declaredInputs returns an empty list.
 */
#include "ModelInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "m4r/M4RSchema.h"
#include "m4r/TensorTypes.h"

namespace m4r_run {

namespace {

// A file opened for reading without waiting on a FIFO, closed with the object.
struct File {
  explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The size of the opened file, which must be a regular one.
  uint64_t regularSize(const std::string& what) const {
    // The check is made on the open descriptor, not the path, so it describes the very file that
    // is read afterwards.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot read " + what);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(what + " is not a regular file");
    return static_cast<uint64_t>(st.st_size);
  }

  const int fd;
};

// read may deliver fewer bytes than asked, so it is repeated until size bytes are in. An
// interrupted call is retried; an error or an early end of file gives false.
bool readAll(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> readExactly(const std::string& path, size_t size) {
  const File file(path);
  const uint64_t actual = file.regularSize("input file " + path);
  if (actual != size)
    throw std::runtime_error("input file " + path + " has " + std::to_string(actual) + " bytes, the tensor " +
                             std::to_string(size));
  std::vector<uint8_t> bytes(size);
  if (!readAll(file.fd, bytes.data(), size)) throw std::runtime_error("cannot read input file " + path);
  return bytes;
}

std::vector<DeclaredInput> declaredInputs(const std::string& model_path) {
  std::vector<DeclaredInput> inputs;
  try {
    const File file(model_path);
    const uint64_t size = file.regularSize(model_path);
    if (size < 12 || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return inputs;
    std::vector<uint8_t> image(static_cast<size_t>(size));
    if (!readAll(file.fd, image.data(), image.size())) return inputs;
    flatbuffers::Verifier verifier(image.data(), image.size());
    // The accessors below follow offsets stored in the file without checking them, so verification
    // has to come first.
    if (!verifier.VerifyBuffer<ZQM4R::Kalvex>("M4R0")) return inputs;
    const auto* layout = ZQM4R::GetKalvex(image.data())->layout();
    if (layout == nullptr || layout->inputs() == nullptr) return inputs;
    for (const auto* t : *layout->inputs()) {
      DeclaredInput in;
      // A missing name or shape stays empty, and the entry is still added so that positions match
      // the model's inputs.
      if (t->name() != nullptr) in.name = t->name()->str();
      if (t->shape() != nullptr) in.shape.assign(t->shape()->begin(), t->shape()->end());
      in.type = ZQM4R::tensorType(t->type());
      inputs.push_back(std::move(in));
    }
  } catch (const std::runtime_error&) {
    inputs.clear();  // unreadable: the plug-in reports it
  }
  return inputs;
}

}  // namespace m4r_run
