// The personalization job document as the gSOAP code generator reads it: a plain XML document without
// namespaces, one class per element type. Members are named after their elements (attributes carry "@");
// an underscore in a class name becomes a hyphen in the XML type name. Only the reader is used.

#import "stlvector.h"

// A byte array, written as xsd:hexBinary.
class xsd__hexBinary {
public:
    unsigned char* __ptr;
    int __size;
};

// Every list holds at most 100 000 items, the runtime's default occurrence limit, declared here because the
// generated list readers check only declared bounds.
typedef char xsd__byte;
typedef unsigned char xsd__unsignedByte;

class Job_Card_ThermoData {
public:
    std::string* CardNumberThermo 0:1;
    std::string* IssueDateThermo 0:1;
    std::string* ExpirationDateThermo 0:1;
    std::string* FirstNameThermo 0:1;
    std::string* LastNameThermo 0:1;
    std::string* BirthDateThermo 0:1;
    std::string* BirthPlaceThermo 0:1;
    std::string* GenderThermo 0:1;
    std::string* ResidenceThermo 0:1;
    std::string* OibThermo 0:1;
    std::string* EmployerThermo 0:1;
    std::string* DepartmentThermo 0:1;
    std::string* FunctionThermo 0:1;
    std::string* ReferenceNumberThermo 0:1;
    std::string* Additional 0:1;
    xsd__hexBinary* PictureThermo 0:1;
    xsd__hexBinary* LogoThermo 0:1;
    std::string* NationalityThermo 0:1;
    std::string* IssuerThermo 0:1;
    std::string* IssuingStateThermo 0:1;
};

class Job_Card_ContactChipData_Certificates_Certificate {
public:
    xsd__hexBinary Certificate 1:1;
    @std::string type 1;
};

class Job_Card_ContactChipData_Certificates {
public:
    std::vector<Job_Card_ContactChipData_Certificates_Certificate> Certificate 1:100000;
};

class Job_Card_ContactChipData_Pins_Pin {
public:
    xsd__unsignedByte* MinimumSize 0:1;
    xsd__unsignedByte* MaximumSize 0:1;
    xsd__hexBinary* InitialValue 0:1;
    @std::string type 1;
};

class Job_Card_ContactChipData_Pins {
public:
    std::vector<Job_Card_ContactChipData_Pins_Pin> Pin 1:100000;
};

class Job_Card_ContactChipData_SymmetricKeys_SymmetricKey {
public:
    xsd__hexBinary EncKey 1:1;
    xsd__hexBinary MacKey 1:1;
    @xsd__byte type 1;
};

class Job_Card_ContactChipData_SymmetricKeys {
public:
    std::vector<Job_Card_ContactChipData_SymmetricKeys_SymmetricKey> SymmetricKey 1:100000;
};

class Job_Card_ContactChipData_AsymmetricKeys_AsymmetricKey {
public:
    xsd__hexBinary* PrivateKey 0:1;
    xsd__hexBinary* PublicKey 0:1;
    @std::string type 1;
};

class Job_Card_ContactChipData_AsymmetricKeys {
public:
    std::vector<Job_Card_ContactChipData_AsymmetricKeys_AsymmetricKey> AsymmetricKey 1:100000;
};

class Job_Card_ContactChipData {
public:
    xsd__hexBinary SerialNumber 1:1;
    std::string* CardNumber 0:1;
    std::string* IssueDate 0:1;
    std::string* ExpirationDate 0:1;
    std::string* FirstName 0:1;
    std::string* LastName 0:1;
    std::string* BirthDate 0:1;
    std::string* BirthPlace 0:1;
    std::string* Gender 0:1;
    std::string* Residence 0:1;
    std::string* Oib 0:1;
    std::string* Employer 0:1;
    std::string* Department 0:1;
    std::string* Function 0:1;
    std::string* ReferenceNumber 0:1;
    std::string* Additional 0:1;
    xsd__hexBinary* Picture 0:1;
    std::string* Nationality 0:1;
    std::string* Issuer 0:1;
    std::string* IssuingState 0:1;
    Job_Card_ContactChipData_Certificates* Certificates 0:1;
    Job_Card_ContactChipData_Pins* Pins 0:1;
    Job_Card_ContactChipData_SymmetricKeys* SymmetricKeys 0:1;
    Job_Card_ContactChipData_AsymmetricKeys* AsymmetricKeys 0:1;
};

class Job_Card {
public:
    Job_Card_ThermoData* ThermoData 0:1;
    Job_Card_ContactChipData* ContactChipData 0:1;
    @std::string Id 1;
};

class Job {
public:
    std::vector<Job_Card>* Card 0:100000;
    @std::string Id 1;
    struct soap* soap;
};
