// Card classes for tests whose serial-number file is already in the card-object cache, so that opening a
// channel sends only the authentication's own commands.
#pragma once

#include <memory>
#include <string>

#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal::Testing {

template <typename Base>
class SerialNumberedCard : public Base {
public:
    SerialNumberedCard(const std::string& reader, const std::string& atr,
                       std::shared_ptr<ICommandHandler> connection, ByteVector serialNumber)
        : Base(reader, atr, std::move(connection), true, std::string(Base::ClassName)) {
        auto file = std::make_shared<FileSerialNumber>(this, std::string(FileSerialNumber::Path), 0,
                                                       ByteVector{}, static_cast<std::uint16_t>(16));
        file->SetContent(serialNumber);
        this->GetCache().Put(CacheKey<FileSerialNumber>(""), file);
    }
};

}  // namespace Orv::Middleware::Terminal::Testing
