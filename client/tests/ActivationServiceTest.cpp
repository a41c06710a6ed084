// Requests to the activation service as they reach a fake HTTPS service: the form of every request, the TLS
// trust (the test CA through the setting, never without verification) and the reading of replies.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSettings>
#include <QTest>
#include <memory>

#include "client/ActivationService.h"
#include "client/tests/FakeJsonService.h"
#include "client/tests/TestPki.h"
#include "terminal/card/CardClasses.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/QtPrinters.h"

namespace Orv::Middleware::Client {
namespace {

using ClientTesting::FakeJsonService;
using ClientTesting::Pki;

// Receives the finished signal of a request's manager, as the window's reply handlers do.
class ReplyCatcher : public QObject {
public:
    // The error and the body are taken before the reply is released, since it is not used after
    // that. The counter goes up last, so whoever waits for it finds the other two members filled.
    void OnReply(QNetworkReply* reply) {
        error = reply->error();
        object = ReadReplyObject(*reply);
        ReleaseReply(reply);
        ++replies;
    }
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QJsonObject object;
    // Post waits until this is exactly 1, so a catcher serves a single request. A second Post on
    // the same one would find the condition already true and return before its own reply.
    int replies = 0;
};

class ActivationServiceTest : public ::testing::Test {
protected:
    // Each test starts with the test CA trusted, and TearDown removes the whole settings group, so
    // that what one test sets can't reach the next.
    void SetUp() override { TrustTestCa(true); }
    void TearDown() override { QSettings().remove("ActivationService"); }

    static void TrustTestCa(bool trust) {
        // QSettings objects for the same store share their values within a process, so a change
        // made through this short-lived one is seen at once by others created later.
        QSettings settings;
        if (trust)
            settings.setValue("ActivationService/CaCertificates", Pki().CaFile());
        else
            settings.remove("ActivationService/CaCertificates");
    }

    // Posts and waits (bounded) for the reply.
    static void Post(ReplyCatcher& catcher, const QString& baseUrl, const QString& endPoint,
                     const QJsonObject& object) {
        // The catcher is both the receiver and the object whose member function handles the reply,
        // so it must outlive the request.
        PostServiceRequest(&catcher, baseUrl, endPoint, object, &ReplyCatcher::OnReply);
        // qWaitFor processes events while it waits, which lets the finished signal arrive in this
        // thread; 15 seconds is only the upper limit. A failed ASSERT leaves this helper but not
        // the test, which then goes on with the catcher's initial values.
        ASSERT_TRUE(QTest::qWaitFor([&] { return catcher.replies == 1; }, 15000));
    }
};

TEST_F(ActivationServiceTest, RequestIsAJsonPostWithBothHeaders) {
    FakeJsonService service(Pki().ServerCertificate(), Pki().ServerKey());
    service.Script("check_card", QJsonObject{{"checkCardResponse", QJsonObject{{"result", true}}}});
    ReplyCatcher catcher;
    Post(catcher, service.BaseUrl(), "check_card", {{"card_type", "OrvEidCard"}, {"pin", "12345678903"}});

    EXPECT_EQ(catcher.error, QNetworkReply::NoError);
    EXPECT_TRUE(IsTrue(Member(catcher.object, "checkCardResponse"), "result"));
    // Asserted rather than expected because front() on an empty list is undefined.
    ASSERT_EQ(service.Requests().size(), 1);
    const auto& request = service.Requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/vestrimaCard/check_card");
    EXPECT_EQ(request.headers.value("accept"), "application/json");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    // The body can be compared as text because QJsonObject keeps its keys sorted, whatever order
    // they were given in, and the compact form has no spaces.
    EXPECT_EQ(request.body, R"({"card_type":"OrvEidCard","pin":"12345678903"})");
}

TEST_F(ActivationServiceTest, ServiceWithACertificateOfAnotherCaIsRefused) {
    FakeJsonService other(Pki().OtherServerCertificate(), Pki().OtherServerKey());
    // A reply is scripted although it must never arrive: if the certificate were accepted, the
    // object would be filled and the checks below would fail.
    other.Script("check_version", QJsonObject{{"latest_version", "9.9.9"}});
    ReplyCatcher catcher;
    Post(catcher, other.BaseUrl(), "check_version", {});
    EXPECT_EQ(catcher.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(catcher.object.isEmpty());
    // The handshake comes before the HTTP request, so a refused certificate means that the service
    // has seen neither the path nor the body.
    EXPECT_TRUE(other.Requests().isEmpty()) << "nothing was sent to an untrusted service";
}

TEST_F(ActivationServiceTest, TestCaIsTrustedOnlyThroughTheSetting) {
    // Undoes what SetUp did. The certificate is the same one that the other tests accept, so the
    // missing setting is the only reason for the refusal.
    TrustTestCa(false);
    FakeJsonService service(Pki().ServerCertificate(), Pki().ServerKey());
    ReplyCatcher catcher;
    Post(catcher, service.BaseUrl(), "check_version", {});
    EXPECT_EQ(catcher.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(service.Requests().isEmpty());
}

TEST_F(ActivationServiceTest, HostNameIsChecked) {
    FakeJsonService service(Pki().ServerCertificate(), Pki().ServerKey());
    ReplyCatcher catcher;
    // The certificate names 127.0.0.1 and localhost, not this address of the same machine.
    Post(catcher, QStringLiteral("https://127.0.0.2:%1/vestrimaCard").arg(service.serverPort()), "x", {});
    // Any network error will do here, because on a system where this loopback address does not
    // answer, the connection already fails before the certificate is looked at.
    EXPECT_NE(catcher.error, QNetworkReply::NoError);
    EXPECT_TRUE(service.Requests().isEmpty());
}

TEST_F(ActivationServiceTest, RepliesAreReadLeniently) {
    const struct {
        ClientTesting::ScriptedReply reply;
        bool networkError;
        bool result;
        QString transaction;
    } cases[] = {
        {{200, R"({"r":{"result":true,"act_trans":"T1"}})"}, false, true, "T1"},
        {{200, R"({"r":{"result":"true","act_trans":"T1"}})"}, false, false, "T1"},
        {{200, R"({"r":{"result":1}})"}, false, false, ""},
        {{200, R"({"other":{"result":true}})"}, false, false, ""},
        {{200, R"({"r":{"result":true,"act_trans":7}})"}, false, true, ""},
        {{200, "not json"}, false, false, ""},
        {{200, R"([{"r":{"result":true}}])"}, false, false, ""},
        {{500, R"({"r":{"result":true}})"}, true, false, ""},
    };
    // A reply of the wrong shape is no error; it reads as false and empty text. Only the JSON
    // boolean counts as true, so the text "true" and the number 1 give false, and a transaction
    // that is the number 7 gives an empty string. Text that is not JSON and an array at the top
    // level both behave like an empty object.
    for (const auto& c : cases) {
        // A new service and catcher for each row, since a catcher can wait for one reply only and
        // an earlier script must not answer for a later row.
        FakeJsonService service(Pki().ServerCertificate(), Pki().ServerKey());
        service.Script("e", c.reply);
        ReplyCatcher catcher;
        Post(catcher, service.BaseUrl(), "e", {});
        EXPECT_EQ(catcher.error != QNetworkReply::NoError, c.networkError) << c.reply.body.toStdString();
        // For the status 500 row only the error is compared; its body claims success, and the last
        // two columns of that row are not looked at.
        if (c.networkError) continue;
        const QJsonObject wrapped = Member(catcher.object, "r");
        EXPECT_EQ(IsTrue(wrapped, "result"), c.result) << c.reply.body.toStdString();
        EXPECT_EQ(Text(wrapped, "act_trans"), c.transaction) << c.reply.body.toStdString();
    }
}

TEST_F(ActivationServiceTest, UnreachableServiceIsANetworkError) {
    quint16 port = 0;
    {
        // Opened only to obtain a port number. The service is destroyed at the end of the block,
        // so the request below goes to a port where nothing listens any more.
        FakeJsonService closed(Pki().ServerCertificate(), Pki().ServerKey());
        port = closed.serverPort();
    }
    ReplyCatcher catcher;
    Post(catcher, QStringLiteral("https://127.0.0.1:%1/vestrimaCard").arg(port), "check_card", {});
    EXPECT_NE(catcher.error, QNetworkReply::NoError);
}

TEST(ActivationCardDataTest, CheckCardAndStatusReportFromTheCard) {
    // Needs neither the network nor the trust setting, so this is a plain TEST without the
    // fixture. The data are read from a simulated card, and the expected texts below hold that
    // profile's values.
    CardSim::SimulatedCard simulated(CardSim::Profiles::OrvEidCard());
    auto connection = std::make_shared<CardSim::SimulatedCardHandler>(simulated);
    Terminal::OrvEidCard card("Reader", CardSim::ToHex(simulated.Atr()), connection, true, "OrvEidCard");
    const ActivationCardData data = ReadActivationCardData(card);

    EXPECT_EQ(
        QJsonDocument(CheckCardRequest(data)).toJson(QJsonDocument::Compact),
        R"({"card_serial":"112233445","card_type":"OrvEidCard","pin":"12345678903","pin_country":"HRV"})");
    // The index is the status number passed to CardStatusReport: 0 to 3 are all reported as not
    // activated, 4 as activated and 5 as locked.
    const QString statuses[] = {"notActivated", "notActivated", "notActivated",
                                "notActivated", "activated",    "locked"};
    for (int status = 0; status <= 5; ++status) {
        const QJsonObject report = CardStatusReport(data, status, "windows", "1.7.0", "{mid}");
        EXPECT_EQ(report.value("card_status").toString(), statuses[status]);
        // The report has the same eight members in every status, the ones spelled out in the exact
        // text below, and each value is a string, so a changed type is noticed as well as a
        // missing member.
        EXPECT_EQ(report.size(), 8);
        for (const auto& key : report.keys()) EXPECT_TRUE(report.value(key).isString()) << key.toStdString();
    }
    EXPECT_EQ(
        QJsonDocument(CardStatusReport(data, 4, "windows", "1.7.0", "{mid}")).toJson(QJsonDocument::Compact),
        R"({"card_serial":"112233445","card_status":"activated","card_type":"OrvEidCard",)"
        R"("machine_id":"{mid}","pin":"12345678903","pin_country":"HRV","platform":"windows",)"
        R"("version":"1.7.0"})");
}

}  // namespace
}  // namespace Orv::Middleware::Client
