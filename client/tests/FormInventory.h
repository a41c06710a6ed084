// The form's named objects by container, as the window's object tree must hold them.
#pragma once

#include <utility>
#include <vector>

// Describes a widget tree as a flat table, one row for each container with the names directly
// inside it. Nesting is expressed by repeating a name: an object that holds others is listed in
// its parent's row and then has a row of its own. To follow lCardStatusIcon, read
// CardConfiguratorClass, widgetRoot, frameMain, groupBoxBasic, frameCardStatus, and then the icon.
// The table is plain data without behaviour, so whoever reads it does the lookup and the
// comparison with the real objects.
struct FormContainer {
    // The object name of the parent, spelled exactly as in the parent's own row; a typing slip
    // here would cut the whole branch off from the tree. It comes first because the rows are
    // filled by position, not by field name.
    const char* container;
    // Direct members only: lReaderName stands under frame_4 and not under frameHeader, which lists
    // just frame_4. The pointers refer to string literals, which live as long as the program, so
    // copying a row is cheap and nothing has to be freed. Comparing two of them with == compares
    // addresses, not text, so turn them into strings first.
    std::vector<const char*> names;
};

// Parents come before their children: apart from the first row, each container is already named in
// a row above it. Layouts are listed beside the widgets they arrange, as gridRoot is beside
// frameMain, because in Qt a widget's parent is the containing widget and not the layout. Actions
// stand in the first row rather than under the menus. Don't derive names from a sibling group:
// gbAddCert has lAddCertTypeTitle, but gbSignCert has lSignCertTypeTitle_3. The vectors are filled
// at program start, so initialisers of static objects in other sources must not rely on them.
inline const std::vector<FormContainer> kFormInventory = {
    {"CardConfiguratorClass", {"actionExit", "actionPersonalizeCard", "actionActivateCard", "actionChangePin", "actionLockCard", "actionUnlockCard", "actionImportData", "actionEnglish", "actionCroatian", "actionChangeSignPin", "actionChangeIdentPin", "actionChangeAdminPin", "actionChangePuk", "actionInitializeCard", "actionInstallApplet", "actionUnlockIdentPin", "actionUnlockSignPin", "actionImport", "actionImportCertificates", "actionAppInfo", "widgetRoot", "menu", "statusBar"}},
    {"widgetRoot", {"gridRoot", "frameMain"}},
    {"frameMain", {"gridMain", "frameHeader", "groupBoxBasic", "frameCardToolbar", "tabRoot"}},
    {"frameHeader", {"gridLayout_16", "lProfileImage", "frame_4"}},
    {"frame_4", {"verticalLayout", "lReaderName", "lProfileName"}},
    {"groupBoxBasic", {"gridLayout_4", "lCardVersion", "lCardAtrTitle", "lCardSerialNumberTitle", "lCardSerialNumber", "lCardAtr", "lCardVersionTitle", "lCardUUIDTitle", "lCardUUID", "lCardStatusTitle", "lIssuerTitle", "lIssuingStateTitle", "lIssueDate", "frameCardStatus", "lExpirationDate", "lIssuingState", "lExpirationDateTitle", "lIssueDateTitle", "lCardNumberTitle", "lCardNumber", "lIssuer", "label"}},
    {"frameCardStatus", {"formLayout_2", "lCardStatusIcon", "lCardStatusIconText"}},
    {"frameCardToolbar", {"horizontalLayout"}},
    {"tabRoot", {"tabUserData", "tabCertificates", "tabPins"}},
    {"tabUserData", {"gridLayout", "frameUser"}},
    {"frameUser", {"formLayout_3", "framePicture", "frameUserData"}},
    {"framePicture", {"gridLayout_2", "lPicture", "lPictureSizeTitle", "lPictureSize", "bPictureBrowse"}},
    {"frameUserData", {"gridLayout_3", "lResidenceTitle", "leOib", "leBirthPlace", "line", "lDepartmentTitle", "lGenderTitle", "lOibTitle", "lBirthDateTitle", "lFirstNameTitle", "lEmployerTitle", "leDepartment", "leReferenceNumber", "leFirstName", "lFunctionTitle", "lReferenceNumberTitle", "leEmployer", "leLastName", "leFunction", "lLastNameTitle", "lBirthPlaceTitle", "lineAdditional", "leGender", "lAdditionalTitle", "leAdditional", "leResidence", "lNationalityTitle", "leNationality", "leBirthDate"}},
    {"tabCertificates", {"gridLayout_8", "frameCertificates"}},
    {"frameCertificates", {"gridLayout_9", "gbAuthCert", "gbAddCert", "gbSignCert"}},
    {"gbAuthCert", {"gridLayout_12", "cbAuthCertEnabled", "lAuthCertType", "lAuthCertExpirationDateTitle", "lAuthCertCertificateTitle", "lAuthCertPrivateKeyTitle", "lAuthCertTypeTitle", "cbAuthCertQualified", "frame_3", "frame_5", "frame_6", "frame_2", "frame_7", "line_6"}},
    {"frame_3", {"horizontalLayout_2", "lAuthCertCertificateStatusIcon", "lAuthCertCertificateStatus"}},
    {"frame_5", {"horizontalLayout_4", "lAuthCertPrivateKeyStatusIcon", "lAuthCertPrivateKeyStatus"}},
    {"frame_6", {"horizontalLayout_5", "lAuthCertValidTo", "lAuthCertValidToWarning"}},
    {"frame_2", {"horizontalLayout_3", "bAuthCertBrowse", "bAuthCertDelete"}},
    {"frame_7", {"horizontalLayout_6", "bAuthCertPreview"}},
    {"gbAddCert", {"gridLayout_15", "frame_16", "frame_18", "lAddCertCertificateTitle", "lAddCertTypeTitle", "lAddCertPrivateKeyTitle", "lAddCertExpirationDateTitle", "lAddCertType", "cbAddCertQualified", "cbAddCertEnabled", "frame_17", "frame_10", "frame_11", "line_15"}},
    {"frame_16", {"horizontalLayout_15", "lAddCertCertificateStatusIcon", "lAddCertCertificateStatus"}},
    {"frame_18", {"horizontalLayout_17", "lAddCertPrivateKeyStatusIcon", "lAddCertPrivateKeyStatus"}},
    {"frame_17", {"horizontalLayout_16", "lAddCertValidTo", "lAddCertValidToWarning"}},
    {"frame_10", {"horizontalLayout_9", "bAddCertBrowse", "bAddCertDelete"}},
    {"frame_11", {"horizontalLayout_10", "bAddCertPreview"}},
    {"gbSignCert", {"gridLayout_14", "frame_8", "frame_12", "lSignCertCertificateTitle", "lSignCertTypeTitle_3", "lSignCertPrivateKeyTitle", "lSignCertExpirationDateTitle", "lSignCertType", "cbSignCertQualified", "cbSignCertEnabled", "frame_14", "frame_13", "frame_9", "line_8"}},
    {"frame_8", {"horizontalLayout_7", "bSignCertBrowse", "bSignCertDelete"}},
    {"frame_12", {"horizontalLayout_11", "lSignCertCertificateStatusIcon", "lSignCertCertificateStatus"}},
    {"frame_14", {"horizontalLayout_13", "lSignCertPrivateKeyStatusIcon", "lSignCertPrivateKeyStatus"}},
    {"frame_13", {"horizontalLayout_12", "lSignCertValidTo", "lSignCertValidToWarning"}},
    {"frame_9", {"horizontalLayout_8", "bSignCertPreview"}},
    {"tabPins", {"gridLayout_7", "frame"}},
    {"frame", {"gridLayout_6", "gbPuk", "gbSignPin", "gbAuthPin", "gbAdminPin"}},
    {"gbPuk", {"gridLayout_11", "label_11Title", "sbPukRemTries", "cbPukCoding", "label_12Title", "sbPukMaxTries", "label_13Title", "sbPukMaxLength", "sbPukMinLength", "label_14Title", "label_15Title", "cbPukEnabled"}},
    {"gbSignPin", {"gridLayout_10", "label_4Title", "label_10Title", "label_5Title", "sbSignPinMinLength", "sbSignPinMaxLength", "label_9Title", "sbSignPinMaxTries", "label_8Title", "cbSignPinCoding", "sbSignPinRemTries", "cbSignPinEnabled"}},
    {"gbAuthPin", {"gridLayout_5", "label_3Title", "sbAuthPinRemTries", "cbAuthPinCoding", "label_7Title", "sbAuthPinMaxTries", "label_6Title", "sbAuthPinMaxLength", "sbAuthPinMinLength", "label_2Title", "labelTitle", "cbAuthPinEnabled"}},
    {"gbAdminPin", {"gridLayout_13", "label_16Title", "sbAdminPinRemTries", "cbAdminPinCoding", "label_17Title", "sbAdminPinMaxTries", "label_18Title", "sbAdminPinMaxLength", "sbAdminPinMinLength", "label_19Title", "label_20Title", "cbAdminPinEnabled"}},
    {"menu", {"menuApplication", "menuReader", "menuCard", "menuCertificates"}},
};
