// The card-management web service as the gSOAP code generator reads it: SOAP 1.1, document style, literal use.
// The request and answer elements and their children are unqualified; "urn:sEIDWebService" is only declared on
// every envelope: each operation wraps one unqualified element class (its name begins with "_").
// The client library and the test service are both generated from this one file.

//gsoap ns service name: EIDWebService
//gsoap ns service namespace: urn:sEIDWebService
//gsoap ns service style: document
//gsoap ns service encoding: literal
//gsoap ns schema namespace: urn:sEIDWebService
//gsoap ns schema form: unqualified
//gsoap cms schema namespace: urn:sEIDWebService:types
//gsoap cms schema form: unqualified

#import "stlvector.h"

// A byte array, written as xsd:hexBinary.
class xsd__hexBinary {
public:
    unsigned char* __ptr;
    int __size;
    struct soap* soap;
};

class certificate {
public:
    std::string privateKey 1:1;
    unsigned char type 1:1;
    std::string value 1:1;
};

class cardActionRequest {
public:
    std::string id 1:1;
    std::string officeName 1:1;
    std::string officeContact 1:1;
    std::string officer 1:1;
    std::string cardId 1:1;
    std::string userName 1:1;
    std::string userOib 1:1;
};

class cardAction {
public:
    std::string id 1:1;
    unsigned char type 1:1;
    // One element per certificate, in document order. A vector, so a partly read list is released with the
    // action: the generated reader of a counted array leaks the texts of its items when an answer breaks off.
    std::vector<certificate> certificates 0;
    cardActionRequest* request 0:1;
    struct soap* soap;
};

class _MutualAuthenticate {
public:
    xsd__hexBinary terminalAuthenticationToken 1:1;
};
class _MutualAuthenticateResponse {
public:
    xsd__hexBinary mac_enc 1:1;
};
int __ns__MutualAuthenticate(_MutualAuthenticate* MutualAuthenticate, _MutualAuthenticateResponse& MutualAuthenticateResponse);

class _VerifyMutualAuthenticate {
public:
    xsd__hexBinary encryptedCardAuthenticationToken 1:1;
};
class _VerifyMutualAuthenticateResponse {
public:
    xsd__hexBinary cardAuthenticationToken 1:1;
};
int __ns__VerifyMutualAuthenticate(_VerifyMutualAuthenticate* VerifyMutualAuthenticate, _VerifyMutualAuthenticateResponse& VerifyMutualAuthenticateResponse);

class _GetCVC {
public:
};
class _GetCVCResponse {
public:
    xsd__hexBinary cvcCertificateAndCHR 1:1;
};
int __ns__GetCVC(_GetCVC* GetCVC, _GetCVCResponse& GetCVCResponse);

class _Encrypt {
public:
    xsd__hexBinary authenticationToken 1:1;
};
class _EncryptResponse {
public:
    xsd__hexBinary signature 1:1;
};
int __ns__Encrypt(_Encrypt* Encrypt, _EncryptResponse& EncryptResponse);

class _GenerateRandom {
public:
    int size 1:1;
};
class _GenerateRandomResponse {
public:
    xsd__hexBinary random 1:1;
};
int __ns__GenerateRandom(_GenerateRandom* GenerateRandom, _GenerateRandomResponse& GenerateRandomResponse);

class _GetCardAction {
public:
    std::string cardNumber 1:1;
    unsigned char cardStatus 1:1;
};
class _GetCardActionResponse {
public:
    cardAction action 1:1;
};
int __ns__GetCardAction(_GetCardAction* GetCardAction, _GetCardActionResponse& GetCardActionResponse);

class _ConfirmCardAction {
public:
    std::string actionId 1:1;
    unsigned char result 1:1;
};
// One-way: nothing is read back.
int __ns__ConfirmCardAction(_ConfirmCardAction* ConfirmCardAction, void);
