#include "pools/linebuffer.h"

#include <cstring>

LineBuffer::Fed LineBuffer::feed(const char* data, size_t len)
{
    if (len == 0)
        return Fed::Ok;
    if (std::memchr(data, '\0', len) != nullptr)
        return Fed::Nul;
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', len));
    // Bounded: the line this piece continues (what is held open plus the piece up to its first line
    // feed), and the unfinished tail after its last one.
    const size_t held = lineEnd_ != std::string::npos ? data_.size() - data_.rfind('\n') - 1 : size();
    const size_t first = held + (lf != nullptr ? size_t(lf - data) : len);
    size_t tail = 0;
    if (lf != nullptr)
        tail = len - size_t(static_cast<const char*>(memrchr(data, '\n', len)) - data) - 1;
    if (first > maxLine || tail > maxLine)
        return Fed::TooLong;
    if (start_ > 0 && start_ >= data_.size() / 2) {
        data_.erase(0, start_);
        if (lineEnd_ != std::string::npos)
            lineEnd_ -= start_;
        start_ = 0;
    }
    size_t old = data_.size();
    data_.append(data, len);
    if (lineEnd_ == std::string::npos && lf != nullptr)
        lineEnd_ = old + size_t(lf - data);
    return Fed::Ok;
}

bool LineBuffer::takeLine(AString& line)
{
    if (lineEnd_ == std::string::npos)
        return false;
    line.assign(data_, start_, lineEnd_ + 1 - start_);
    start_ = lineEnd_ + 1;
    findLineEnd();
    if (start_ == data_.size()) {
        data_.clear();
        start_ = 0;
        lineEnd_ = std::string::npos;
    }
    return true;
}

void LineBuffer::findLineEnd()
{
    lineEnd_ = data_.find('\n', start_);
}

void LineBuffer::clear()
{
    data_.clear();
    start_ = 0;
    lineEnd_ = std::string::npos;
}
