// Card classes for tests whose serial-number file is answered by a Get action the test registers, without a
// file system on the card.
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
        : Base(reader, atr, std::move(connection), false, std::string(Base::ClassName)) {
        this->template RegisterAction<ActionType::Get, FileSerialNumber>(
            [this, serialNumber](const std::string&) {
                ++serialReads;
                auto file = std::make_shared<FileSerialNumber>(this, std::string(FileSerialNumber::Path), 0,
                                                               ByteVector{}, static_cast<std::uint16_t>(16));
                file->SetContent(serialNumber);
                return file;
            });
    }
    int serialReads = 0;
};

}  // namespace Orv::Middleware::Terminal::Testing
