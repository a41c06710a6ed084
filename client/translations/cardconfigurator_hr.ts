<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hr_HR">
<context>
    <name>ActivationCodeDialog</name>
    <message>
        <source>Activation code expires at: date time string</source>
        <translation>Istek aktivacijskog koda: -</translation>
    </message>
    <message>
        <source>Activation code sent to: number/email</source>
        <translation>Aktivacijski kod poslan na: -</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Nastavi</translation>
    </message>
    <message>
        <source>Enter received 6 digit code</source>
        <translation>Unesite primljeni šesteroznamenkasti kod</translation>
    </message>
    <message>
        <source>Validate activation code</source>
        <translation>Provjera aktivacijskog koda</translation>
    </message>
</context>
<context>
    <name>ActivationInfoDialog</name>
    <message>
        <source>Activation code will be sent to number/email</source>
        <translation>Aktivacijski kod bit će poslan na -</translation>
    </message>
    <message>
        <source>Activation info</source>
        <translation>Informacije o aktivaciji</translation>
    </message>
    <message>
        <source>Send Code</source>
        <translation>Pošalji kod</translation>
    </message>
    <message>
        <source>Your card has been configured for SMS activation</source>
        <translation>Vaša kartica je podešena za aktivaciju SMS porukom</translation>
    </message>
</context>
<context>
    <name>CardConfigurator</name>
    <message>
        <source>?</source>
        <translation>?</translation>
    </message>
    <message>
        <source>Activated</source>
        <translation>Aktivirana</translation>
    </message>
    <message>
        <source>Activating card...</source>
        <translation>Aktiviram karticu...</translation>
    </message>
    <message>
        <source>Additional Certificate</source>
        <translation>Dodatni certifikat</translation>
    </message>
    <message>
        <source>All Files</source>
        <translation>Sve datoteke</translation>
    </message>
    <message>
        <source>Are you sure you want to lock the card?</source>
        <translation>Jeste li sigurni da želite zaključati karticu?</translation>
    </message>
    <message>
        <source>Are you sure you want to personalize card with the displayed data?</source>
        <translation>Jeste li sigurni da želite personalizirati karticu s prikazanim podacima?</translation>
    </message>
    <message>
        <source>Are you sure you want to remove the certificate from card?</source>
        <translation>Jeste li sigurni da želite ukloniti certifikat s kartice?</translation>
    </message>
    <message>
        <source>Authentication Certificate</source>
        <translation>Autentikacijski certifikat</translation>
    </message>
    <message>
        <source>Card activation start request failed.</source>
        <translation>Zahtjev za početak aktivacije kartice nije uspio.</translation>
    </message>
    <message>
        <source>Card check request failed.</source>
        <translation>Zahtjev za provjeru kartice nije uspio.</translation>
    </message>
    <message>
        <source>Card initialization failed.</source>
        <translation>Inicijalizacija kartice nije uspjela.</translation>
    </message>
    <message>
        <source>Card lock failed.</source>
        <translation>Zaključavanje kartice nije uspjelo.</translation>
    </message>
    <message>
        <source>Card not known</source>
        <translation>Kartica nije poznata</translation>
    </message>
    <message>
        <source>Card not present</source>
        <translation>Kartica nije prisutna</translation>
    </message>
    <message>
        <source>Card validation request failed.</source>
        <translation>Zahtjev za potvrdu kartice nije uspio.</translation>
    </message>
    <message>
        <source>Changing PIN...</source>
        <translation>Mijenjam PIN...</translation>
    </message>
    <message>
        <source>Changing PUK...</source>
        <translation>Mijenjam PUK...</translation>
    </message>
    <message>
        <source>Confirm Card Locking</source>
        <translation>Potvrda zaključavanja kartice</translation>
    </message>
    <message>
        <source>Confirm Certificate Removal</source>
        <translation>Potvrda uklanjanja certifikata</translation>
    </message>
    <message>
        <source>Confirm Personalization</source>
        <translation>Potvrda personalizacije</translation>
    </message>
    <message>
        <source>Encryption Certificate</source>
        <translation>Certifikat za kriptiranje</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Greška</translation>
    </message>
    <message>
        <source>Error loading data.</source>
        <translation>Greška kod učitavanja podataka.</translation>
    </message>
    <message>
        <source>Exists</source>
        <translation>Postoji</translation>
    </message>
    <message>
        <source>Fallback to offline activation.
If the error persist please contact your System Administrator.</source>
        <translation>Prelazim na aktivaciju bez mreže.
U slučaju ponovne greške molim kontaktirajte svog sistemskog administratora.</translation>
    </message>
    <message>
        <source>Identification Certificate</source>
        <translation>Identifikacijski certifikat</translation>
    </message>
    <message>
        <source>Import of certificate failed.</source>
        <translation>Uvoz certifikata nije uspio.</translation>
    </message>
    <message>
        <source>Import of certificates failed.</source>
        <translation>Uvoz certifikata nije uspio.</translation>
    </message>
    <message>
        <source>Import of data failed.</source>
        <translation>Uvoz podataka nije uspio.</translation>
    </message>
    <message>
        <source>Importing Certificate...</source>
        <translation>Uvozim certifikat...</translation>
    </message>
    <message>
        <source>Importing data...</source>
        <translation>Uvozim podatke...</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Informacije</translation>
    </message>
    <message>
        <source>Initializing card...</source>
        <translation>Inicijaliziram karticu...</translation>
    </message>
    <message>
        <source>Input Password</source>
        <translation>Unos lozinke</translation>
    </message>
    <message>
        <source>Invalid activation code.</source>
        <translation>Neispravan aktivacijski kod.</translation>
    </message>
    <message>
        <source>Invalid check card data received.</source>
        <translation>Primljeni su neispravni podaci provjere kartice.</translation>
    </message>
    <message>
        <source>Invalid start card activation data received.</source>
        <translation>Primljeni su neispravni podaci za početak aktivacije kartice.</translation>
    </message>
    <message>
        <source>Loading Data...</source>
        <translation>Učitavam podatke...</translation>
    </message>
    <message>
        <source>Locked</source>
        <translation>Zaključana</translation>
    </message>
    <message>
        <source>Locking card...</source>
        <translation>Zaključavam karticu...</translation>
    </message>
    <message>
        <source>MBO</source>
        <translation>MBO</translation>
    </message>
    <message>
        <source>Member Number</source>
        <translation>Članski broj</translation>
    </message>
    <message>
        <source>N/A</source>
        <translation>N/P</translation>
    </message>
    <message>
        <source>NAL Corporate Card</source>
        <translation>NAL korporativna kartica</translation>
    </message>
    <message>
        <source>New critical update available for download</source>
        <translation>Dostupno je novo kritično ažuriranje</translation>
    </message>
    <message>
        <source>New update available for download</source>
        <translation>Dostupno je novo ažuriranje</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Ne</translation>
    </message>
    <message>
        <source>Not Activated</source>
        <translation>Nije aktivirana</translation>
    </message>
    <message>
        <source>Not Configured</source>
        <translation>Nije konfigurirana</translation>
    </message>
    <message>
        <source>Not Exists</source>
        <translation>Ne postoji</translation>
    </message>
    <message>
        <source>Not Installed</source>
        <translation>Nije instalirana</translation>
    </message>
    <message>
        <source>Not Personalized</source>
        <translation>Nije personalizirana</translation>
    </message>
    <message>
        <source>ORV eID Card</source>
        <translation>ORV eID Kartica</translation>
    </message>
    <message>
        <source>ORV eID Health Card</source>
        <translation>ORV eID zdravstvena kartica</translation>
    </message>
    <message>
        <source>Only a card that is not configured or not personalized can be personalized.</source>
        <translation>Personalizirati se može samo kartica koja nije konfigurirana ili nije personalizirana.</translation>
    </message>
    <message>
        <source>The card is configured but not yet personalized. Personalize it again: the new run completes the personalization.</source>
        <translation>Kartica je konfigurirana, ali još nije personalizirana. Ponovno je personalizirajte: novi postupak dovršava personalizaciju.</translation>
    </message>
    <message>
        <source>The card was not changed: %1 Correct this and personalize the card again.</source>
        <translation>Kartica nije promijenjena: %1 Ispravite to i ponovno personalizirajte karticu.</translation>
    </message>
    <message>
        <source>The card is partly configured and cannot be used yet. Personalize it again with the same job data: the new run replaces what this one wrote and completes the card.</source>
        <translation>Kartica je djelomično konfigurirana i još se ne može koristiti. Ponovno je personalizirajte s istim podacima: novi postupak zamjenjuje ono što je ovaj zapisao i dovršava karticu.</translation>
    </message>
    <message>
        <source>The card holds data of an earlier personalization that stopped part way, and it does not allow them to be replaced: personalizing it again cannot complete it. The card has to be initialised anew or replaced.</source>
        <translation>Kartica sadrži podatke ranije personalizacije koja je prekinuta, a ne dopušta njihovu zamjenu: ponovna personalizacija je ne može dovršiti. Karticu treba ponovno inicijalizirati ili zamijeniti.</translation>
    </message>
    <message>
        <source>The card could not be read after the failure, so it is not known whether it has been personalized. Remove the card and insert it again: the window then shows its status and the actions it allows.</source>
        <translation>Karticu nije bilo moguće pročitati nakon pogreške, pa nije poznato je li personalizirana. Izvadite karticu i ponovno je umetnite: prozor tada prikazuje njezin status i radnje koje dopušta.</translation>
    </message>
    <message>
        <source>The applet folder has no readable file %1.</source>
        <translation>U mapi apleta nema čitljive datoteke %1.</translation>
    </message>
    <message>
        <source>The file %1 of the applet folder is not a CAP file that can be loaded.</source>
        <translation>Datoteka %1 u mapi apleta nije CAP datoteka koja se može učitati.</translation>
    </message>
    <message>
        <source>Choose the folder that holds the four CAP files of the applet and initialize the card again.</source>
        <translation>Odaberite mapu koja sadrži četiri CAP datoteke apleta i ponovno inicijalizirajte karticu.</translation>
    </message>
    <message>
        <source>PKCS#12</source>
        <translation>PKCS#12</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Lozinka</translation>
    </message>
    <message>
        <source>Personalization failed.</source>
        <translation>Personalizacija nije uspjela.</translation>
    </message>
    <message>
        <source>Personalizing card...</source>
        <translation>Personaliziram karticu...</translation>
    </message>
    <message>
        <source>Please activate &lt;b&gt;Tessen&lt;/b&gt; service. In case of issues with activation please try reinserting the card into reader.</source>
        <translation>Molim aktivirajte uslugu &lt;b&gt;Tessen&lt;/b&gt;. U slučaju problema s aktivacijom pokušajte ponovno umetnuti karticu u čitač.</translation>
    </message>
    <message>
        <source>Please connect smart card reader to the workstation</source>
        <translation>Molim spojite čitač pametnih kartica na računalo</translation>
    </message>
    <message>
        <source>Please insert the card into reader</source>
        <translation>Molim umetnite karticu u čitač</translation>
    </message>
    <message>
        <source>Please install update as soon as possible</source>
        <translation>Molim instalirajte ažuriranje što prije</translation>
    </message>
    <message>
        <source>Please reinsert the card into reader.</source>
        <translation>Molim ponovno umetnite karticu u čitač.</translation>
    </message>
    <message>
        <source>Please try again.
If the error persist please contact your System Administrator.</source>
        <translation>Molim pokušajte ponovno.
U slučaju ponovne greške molim kontaktirajte svog sistemskog administratora.</translation>
    </message>
    <message>
        <source>Please try the action again.
If the error persist please contact your System Administrator.</source>
        <translation>Molim pokušajte akciju ponovno.
U slučaju ponovne greške molim kontaktirajte svog sistemskog administratora.</translation>
    </message>
    <message>
        <source>Reader</source>
        <translation>Čitač</translation>
    </message>
    <message>
        <source>Reference Number</source>
        <translation>Referentni broj</translation>
    </message>
    <message>
        <source>Remove of certificate failed.</source>
        <translation>Uklanjanje certifikata nije uspjelo.</translation>
    </message>
    <message>
        <source>Removing certificate...</source>
        <translation>Uklanjam certifikat...</translation>
    </message>
    <message>
        <source>Select Certificate</source>
        <translation>Odaberite certifikat</translation>
    </message>
    <message>
        <source>Signature Certificate</source>
        <translation>Potpisni certifikat</translation>
    </message>
    <message>
        <source>Synchronizing Data with CMS...</source>
        <translation>Usklađujem podatke s CMS-om...</translation>
    </message>
    <message>
        <source>Synchronizing Data with RA...</source>
        <translation>Usklađujem podatke s RA...</translation>
    </message>
    <message>
        <source>The card has been successfully activated!</source>
        <translation>Kartica je uspješno aktivirana!</translation>
    </message>
    <message>
        <source>The card has been successfully activated! Please reinsert the card into reader.</source>
        <translation>Kartica je uspješno aktivirana! Molimo ponovno umetnite karticu u čitač. </translation>
    </message>
    <message>
        <source>The card has been successfully initialized.</source>
        <translation>Kartica je uspješno inicijalizirana.</translation>
    </message>
    <message>
        <source>The card has been successfully locked.</source>
        <translation>Kartica je uspješno zaključana.</translation>
    </message>
    <message>
        <source>The card has been successfully personalized.</source>
        <translation>Kartica je uspješno personalizirana.</translation>
    </message>
    <message>
        <source>The card has been successfully unlocked.</source>
        <translation>Kartica je uspješno otključana.</translation>
    </message>
    <message>
        <source>The certificate has been successfully imported.</source>
        <translation>Certifikat je uspješno uvezen.</translation>
    </message>
    <message>
        <source>The certificate has been successfully removed.</source>
        <translation>Certifikat je uspješno uklonjen.</translation>
    </message>
    <message>
        <source>The certificates have been successfully imported.</source>
        <translation>Certifikati su uspješno uvezeni.</translation>
    </message>
    <message>
        <source>The certificates have been successfully renewed.</source>
        <translation>Certifikati su uspješno obnovljeni.</translation>
    </message>
    <!-- What a card action of the card-management service that failed part way left on the card. -->
    <message>
        <source>Renewal of the card&apos;s certificates failed.</source>
        <translation>Obnova certifikata kartice nije uspjela.</translation>
    </message>
    <message>
        <source>The %1 on the card could not be put back and may no longer belong to its key. Please contact your System Administrator.</source>
        <translation>%1 na kartici nije bilo moguće vratiti i možda više ne pripada svom ključu. Molimo kontaktirajte svog administratora sustava.</translation>
    </message>
    <message>
        <source>Card unlock failed.</source>
        <translation>Otključavanje kartice nije uspjelo.</translation>
    </message>
    <message>
        <source>No printer is available for the letter with the new PIN. Please set up a default printer and reinsert the card.</source>
        <translation>Nema pisača za pismo s novim PIN-om. Molimo postavite zadani pisač i ponovno umetnite karticu.</translation>
    </message>
    <message>
        <source>The letter with the new PIN could not be printed. Please contact your System Administrator.</source>
        <translation>Pismo s novim PIN-om nije bilo moguće ispisati. Molimo kontaktirajte svog administratora sustava.</translation>
    </message>
    <message>
        <source>The card status has already been changed to &quot;Not Activated&quot; and could not be changed back.</source>
        <translation>Status kartice je već promijenjen u &quot;Nije aktivirana&quot; i nije ga bilo moguće vratiti.</translation>
    </message>
    <message>
        <source>The contained key size is not valid.</source>
        <translation>Veličina sadržanog ključa nije ispravna.</translation>
    </message>
    <message>
        <source>The contained key type is not valid.</source>
        <translation>Vrsta sadržanog ključa nije ispravna.</translation>
    </message>
    <message>
        <source>The file does not contain private key.</source>
        <translation>Datoteka ne sadrži privatni ključ.</translation>
    </message>
    <message>
        <source>The file does not contain user certificate.</source>
        <translation>Datoteka ne sadrži korisnički certifikat.</translation>
    </message>
    <message>
        <source>The file is not in correct format.</source>
        <translation>Datoteka nije u ispravnom formatu.</translation>
    </message>
    <message>
        <source>The password you entered is incorrect.</source>
        <translation>Upisana lozinka nije ispravna.</translation>
    </message>
    <message>
        <source>The private key of this certificate slot has already been replaced by the key from the file, and the slot's previous certificate, which no longer matches it, could not be removed.</source>
        <translation>Privatni ključ ovog mjesta za certifikat već je zamijenjen ključem iz datoteke, a prethodni certifikat tog mjesta, koji mu više ne odgovara, nije bilo moguće ukloniti.</translation>
    </message>
    <message>
        <source>The private key of this certificate slot has already been replaced by the key from the file, so the slot's previous certificate was removed from the card.</source>
        <translation>Privatni ključ ovog mjesta za certifikat već je zamijenjen ključem iz datoteke, pa je prethodni certifikat tog mjesta uklonjen s kartice.</translation>
    </message>
    <message>
        <source>Type the password for the private key.</source>
        <translation>Upišite lozinku privatnog ključa.</translation>
    </message>
    <message>
        <source>Unable to check card.</source>
        <translation>Nije moguće provjeriti karticu.</translation>
    </message>
    <message>
        <source>Unable to display picture. Picture format not supported.</source>
        <translation>Nije moguće prikazati sliku. Format slike nije podržan.</translation>
    </message>
    <message>
        <source>Unable to open administrative access to card.</source>
        <translation>Nije moguće otvoriti administrativni pristup kartici.</translation>
    </message>
    <message>
        <source>Unable to open file.</source>
        <translation>Nije moguće otvoriti datoteku.</translation>
    </message>
    <message>
        <source>Unable to open secure channel.</source>
        <translation>Nije moguće otvoriti sigurni kanal.</translation>
    </message>
    <message>
        <source>Unable to send activation code.</source>
        <translation>Nije moguće poslati aktivacijski kod.</translation>
    </message>
    <message>
        <source>Unable to validate card.</source>
        <translation>Nije moguće potvrditi karticu.</translation>
    </message>
    <message>
        <source>Unknown Card</source>
        <translation>Nepoznata kartica</translation>
    </message>
    <message>
        <source>Unknown error has occured.</source>
        <translation>Dogodila se nepoznata greška.</translation>
    </message>
    <message>
        <source>Unlocking PIN...</source>
        <translation>Otključavam PIN...</translation>
    </message>
    <message>
        <source>Unlocking card...</source>
        <translation>Otključavam karticu...</translation>
    </message>
    <message>
        <source>Update Available</source>
        <translation>Dostupno ažuriranje</translation>
    </message>
    <message>
        <source>Update Required</source>
        <translation>Potrebno ažuriranje</translation>
    </message>
    <message>
        <source>User PIN</source>
        <translation>Korisnički PIN</translation>
    </message>
    <message>
        <source>Vestrima Card</source>
        <translation>Vestrima kartica</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Da</translation>
    </message>
    <message>
        <source>ePEV Card</source>
        <translation>ePEV kartica</translation>
    </message>
</context>
<context>
    <name>CardConfiguratorClass</name>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>ATR</source>
        <translation>ATR</translation>
    </message>
    <message>
        <source>Activate Card</source>
        <translation>Aktiviraj karticu</translation>
    </message>
    <message>
        <source>Additional</source>
        <translation>Dodatno</translation>
    </message>
    <message>
        <source>Additional Certificate</source>
        <translation>Dodatni certifikat</translation>
    </message>
    <message>
        <source>Admin PIN</source>
        <translation>Administratorski PIN</translation>
    </message>
    <message>
        <source>Alphanumeric (ASCII)</source>
        <translation>Alfanumeričko (ASCII)</translation>
    </message>
    <message>
        <source>Application</source>
        <translation>Aplikacija</translation>
    </message>
    <message>
        <source>Basic Info</source>
        <translation>Osnovne informacije</translation>
    </message>
    <message>
        <source>Birth Date</source>
        <translation>Datum rođenja</translation>
    </message>
    <message>
        <source>Birth Place</source>
        <translation>Mjesto rođenja</translation>
    </message>
    <message>
        <source>Card</source>
        <translation>Kartica</translation>
    </message>
    <message>
        <source>Card Number</source>
        <translation>Broj kartice</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Certifikat</translation>
    </message>
    <message>
        <source>Certificates</source>
        <translation>Certifikati</translation>
    </message>
    <message>
        <source>Change Admin PIN</source>
        <translation>Promijeni admin PIN</translation>
    </message>
    <message>
        <source>Change Identification PIN</source>
        <translation>Promijeni identifikacijski PIN</translation>
    </message>
    <message>
        <source>Change PIN</source>
        <translation>Promijeni PIN</translation>
    </message>
    <message>
        <source>Change PUK</source>
        <translation>Promijeni PUK</translation>
    </message>
    <message>
        <source>Change Signature PIN</source>
        <translation>Promijeni potpisni PIN</translation>
    </message>
    <message>
        <source>Citizenship</source>
        <translation>Državljanstvo</translation>
    </message>
    <message>
        <source>Coding</source>
        <translation>Kodiranje</translation>
    </message>
    <message>
        <source>Croatian</source>
        <translation>Hrvatski</translation>
    </message>
    <message>
        <source>Department</source>
        <translation>Odjel</translation>
    </message>
    <message>
        <source>Employer</source>
        <translation>Poslodavac</translation>
    </message>
    <message>
        <source>English</source>
        <translation>Engleski</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Izlaz</translation>
    </message>
    <message>
        <source>Expiration Date</source>
        <translation>Datum isteka</translation>
    </message>
    <message>
        <source>First Name</source>
        <translation>Ime</translation>
    </message>
    <message>
        <source>Function</source>
        <translation>Funkcija</translation>
    </message>
    <message>
        <source>Gender</source>
        <translation>Spol</translation>
    </message>
    <message>
        <source>Identification Certificate</source>
        <translation>Identifikacijski certifikat</translation>
    </message>
    <message>
        <source>Identification PIN</source>
        <translation>Identifikacijski PIN</translation>
    </message>
    <message>
        <source>Import  </source>
        <translation>Uvoz</translation>
    </message>
    <message>
        <source>Import Certificates</source>
        <translation>Uvoz certifikata</translation>
    </message>
    <message>
        <source>Import Data</source>
        <translation>Uvezi podatke</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>Initialize Card</source>
        <translation>Incijaliziraj karticu</translation>
    </message>
    <message>
        <source>Install Applet</source>
        <translation>Instaliraj applet</translation>
    </message>
    <message>
        <source>Is Enabled</source>
        <translation>Omogućen</translation>
    </message>
    <message>
        <source>Issue Date</source>
        <translation>Datum izdavanja</translation>
    </message>
    <message>
        <source>Issuer</source>
        <translation>Izdavatelj</translation>
    </message>
    <message>
        <source>Issuing State</source>
        <translation>Država izdavatelj</translation>
    </message>
    <message>
        <source>Last Name</source>
        <translation>Prezime</translation>
    </message>
    <message>
        <source>Lock Card</source>
        <translation>Zaključaj karticu</translation>
    </message>
    <message>
        <source>Maximum Length</source>
        <translation>Maksimalna duljina</translation>
    </message>
    <message>
        <source>Maximum Tries</source>
        <translation>Maksimum pokušaja</translation>
    </message>
    <message>
        <source>Minimum Length</source>
        <translation>Minimalna duljina</translation>
    </message>
    <message>
        <source>Non Repudient</source>
        <translation>Neporeciv</translation>
    </message>
    <message>
        <source>Not Exists</source>
        <translation>Ne postoji</translation>
    </message>
    <message>
        <source>Numeric</source>
        <translation>Numeričko</translation>
    </message>
    <message>
        <source>OIB</source>
        <translation>OIB</translation>
    </message>
    <message>
        <source>PUK</source>
        <translation>PUK</translation>
    </message>
    <message>
        <source>Personalize Card</source>
        <translation>Personaliziraj karticu</translation>
    </message>
    <message>
        <source>Pins</source>
        <translation>Pinovi</translation>
    </message>
    <message>
        <source>Private Key</source>
        <translation>Privatni ključ</translation>
    </message>
    <message>
        <source>RSA 2048</source>
        <translation>RSA 2048</translation>
    </message>
    <message>
        <source>Reader</source>
        <translation>Čitač</translation>
    </message>
    <message>
        <source>Reference Number</source>
        <translation>Referentni broj</translation>
    </message>
    <message>
        <source>Remaining Tries</source>
        <translation>Preostali pokušaji</translation>
    </message>
    <message>
        <source>Residence</source>
        <translation>Prebivalište</translation>
    </message>
    <message>
        <source>Serial Number</source>
        <translation>Serijski broj</translation>
    </message>
    <message>
        <source>Signature Certificate</source>
        <translation>Potpisni certifikat</translation>
    </message>
    <message>
        <source>Signature PIN</source>
        <translation>Potpisni PIN</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Veličina</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>TextLabel</source>
        <translation> </translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Tip</translation>
    </message>
    <message>
        <source>UUID</source>
        <translation>UUID</translation>
    </message>
    <message>
        <source>Unlock Card</source>
        <translation>Otključaj karticu</translation>
    </message>
    <message>
        <source>Unlock Identification PIN</source>
        <translation>Otključaj identifikacijski PIN</translation>
    </message>
    <message>
        <source>Unlock Signature PIN</source>
        <translation>Otključaj potpisni PIN</translation>
    </message>
    <message>
        <source>User Data</source>
        <translation>Korisnički podaci</translation>
    </message>
    <message>
        <source>Valid To</source>
        <translation>Vrijedi do</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Verzija</translation>
    </message>
</context>
<context>
    <name>InitDialog</name>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Applet Directory:</source>
        <translation>Mapa appleta:</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Odustani</translation>
    </message>
    <message>
        <source>Initialize Card</source>
        <translation>Inicijaliziraj karticu</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>U redu</translation>
    </message>
</context>
<context>
    <name>PersoDialog</name>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Odustani</translation>
    </message>
    <message>
        <source>Card Id</source>
        <translation>Id kartice</translation>
    </message>
    <message>
        <source>Card Number</source>
        <translation>Broj kartice</translation>
    </message>
    <message>
        <source>Data File:</source>
        <translation>Datoteka s podacima:</translation>
    </message>
    <message>
        <source>First Name</source>
        <translation>Ime</translation>
    </message>
    <message>
        <source>Import Data</source>
        <translation>Uvoz podataka</translation>
    </message>
    <message>
        <source>Last Name</source>
        <translation>Prezime</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>U redu</translation>
    </message>
</context>
<context>
    <name>PinDialog</name>
    <message>
        <source>Admin PIN</source>
        <translation>Administratorski PIN</translation>
    </message>
    <message>
        <source>Authentication PIN</source>
        <translation>Autentikacijski PIN</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Odustani</translation>
    </message>
    <message>
        <source>Current PIN</source>
        <translation>Trenutni PIN</translation>
    </message>
    <message>
        <source>Form</source>
        <translation> </translation>
    </message>
    <message>
        <source>Must be correctly confirmed</source>
        <translation>Mora biti ispravno potvrđen</translation>
    </message>
    <message>
        <source>Must be different than current value</source>
        <translation>Mora se razlikovati od trenutne vrijednosti</translation>
    </message>
    <message>
        <source>Must contain at least %1 characters</source>
        <translation>Mora sadržavati najmanje %1 znakova</translation>
    </message>
    <message>
        <source>Must contain exact %1 characters</source>
        <translation>Mora sadržavati točno %1 znakova</translation>
    </message>
    <message>
        <source>Must contain maximum %1 characters</source>
        <translation>Mora sadržavati najviše %1 znakova</translation>
    </message>
    <message>
        <source>Must contain numbers or letters</source>
        <translation>Mora sadržavati brojeve ili slova</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>U redu</translation>
    </message>
    <message>
        <source>PIN Confirmation</source>
        <translation>Potvrda PINa</translation>
    </message>
    <message>
        <source>PUK</source>
        <translation>PUK</translation>
    </message>
    <message>
        <source>PUK Confirmation</source>
        <translation>Potvrda PUKa</translation>
    </message>
    <message>
        <source>Signature PIN</source>
        <translation>Potpisni PIN</translation>
    </message>
    <message>
        <source>Validation</source>
        <translation>Provjera</translation>
    </message>
</context>
<context>
    <name>QActivationCodeDialog</name>
    <message>
        <source>Activation code expires at</source>
        <translation>Aktivacijski kod istječe</translation>
    </message>
    <message>
        <source>Activation code sent to</source>
        <translation>Aktivacijski kod poslan na</translation>
    </message>
</context>
<context>
    <name>QActivationInfoDialog</name>
    <message>
        <source>Activation code will be sent to</source>
        <translation>Aktivacijski kod bit će poslan na</translation>
    </message>
    <message>
        <source>Your card has been configured for E-Mail activation</source>
        <translation>Vaša kartica je podešena za aktivaciju e-poštom</translation>
    </message>
    <message>
        <source>Your card has been configured for SMS activation</source>
        <translation>Vaša kartica je podešena za aktivaciju SMS porukom</translation>
    </message>
</context>
<context>
    <name>QDialogButtonBox</name>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Ne</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Da</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Odustani</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Ne</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>U redu</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Da</translation>
    </message>
</context>
<context>
    <name>QFileDialog</name>
    <!-- Qt's own file dialog, as the certificate import opens it. -->
    <message>
        <source>&amp;Open</source>
        <translation>&amp;Otvori</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Natrag</translation>
    </message>
    <message>
        <source>Create New Folder</source>
        <translation>Stvori novu mapu</translation>
    </message>
    <message>
        <source>Detail View</source>
        <translation>Detaljni prikaz</translation>
    </message>
    <message>
        <source>File &amp;name:</source>
        <translation>&amp;Naziv datoteke:</translation>
    </message>
    <message>
        <source>Files of type:</source>
        <translation>Vrsta datoteka:</translation>
    </message>
    <message>
        <source>Forward</source>
        <translation>Naprijed</translation>
    </message>
    <message>
        <source>List View</source>
        <translation>Prikaz popisa</translation>
    </message>
    <message>
        <source>Look in:</source>
        <translation>Traži u:</translation>
    </message>
    <message>
        <source>Parent Directory</source>
        <translation>Nadređena mapa</translation>
    </message>
</context>
<context>
    <name>QFileSystemModel</name>
    <message>
        <source>Computer</source>
        <translation>Računalo</translation>
    </message>
    <message>
        <source>Date Modified</source>
        <translation>Datum izmjene</translation>
    </message>
    <message>
        <source>My Computer</source>
        <translation>Moje računalo</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Naziv</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Veličina</translation>
    </message>
    <message>
        <source>Type</source>
        <comment>All other platforms</comment>
        <translation>Vrsta</translation>
    </message>
</context>
<context>
    <name>QInitDialog</name>
    <message>
        <source>Select Applet Directory</source>
        <translation>Odaberite mapu appleta</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Copyright (C) %1 Vestrima. All rights reserved.</source>
        <translation>Copyright (C) %1 Vestrima. Sva prava pridržana.</translation>
    </message>
    <message>
        <source>Vestrima Middleware tool for smart card management.
Version </source>
        <translation>Vestrima Middleware alat za upravljanje pametnim karticama.
Verzija </translation>
    </message>
    <message>
        <source>Vestrima Middleware tool for smart card management. 
Version </source>
        <translation>Vestrima Middleware alat za upravljanje pametnim karticama. 
Verzija </translation>
    </message>
</context>
<context>
    <name>QPersoDialog</name>
    <message>
        <source>Error</source>
        <translation>Greška</translation>
    </message>
    <message>
        <source>Error while parsing XML file. Invalid XML file.</source>
        <translation>Greška kod čitanja XML datoteke. Neispravna XML datoteka.</translation>
    </message>
    <message>
        <source>No cards defined in XML.</source>
        <translation>XML ne sadrži nijednu karticu.</translation>
    </message>
    <message>
        <source>No data selected.</source>
        <translation>Nisu odabrani podaci.</translation>
    </message>
    <message>
        <source>Select Data File</source>
        <translation>Odaberite datoteku s podacima</translation>
    </message>
    <message>
        <source>Unable to open file. The file is used by another process.</source>
        <translation>Nije moguće otvoriti datoteku. Datoteku koristi drugi proces.</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>XML datoteke (*.xml)</translation>
    </message>
</context>
<context>
    <name>QPinDialog</name>
    <message>
        <source>Admin PIN Change</source>
        <translation>Promjena administratorskog PINa</translation>
    </message>
    <message>
        <source>Card Activation</source>
        <translation>Aktivacija kartice</translation>
    </message>
    <message>
        <source>Card Unlock</source>
        <translation>Otključavanje kartice</translation>
    </message>
    <message>
        <source>Card activation failed.</source>
        <translation>Aktivacija kartice nije uspjela.</translation>
    </message>
    <message>
        <source>Card unlock failed.</source>
        <translation>Otključavanje kartice nije uspjelo.</translation>
    </message>
    <message>
        <source>Change of PIN failed.</source>
        <translation>Promjena PINa nije uspjela.</translation>
    </message>
    <message>
        <source>Change of PUK failed.</source>
        <translation>Promjena PUKa nije uspjela.</translation>
    </message>
    <message>
        <source>Current PUK</source>
        <translation>Trenutni PUK</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Greška</translation>
    </message>
    <message>
        <source>Identification PIN</source>
        <translation>Identifikacijski PIN</translation>
    </message>
    <message>
        <source>Identification PIN Change</source>
        <translation>Promjena identifikacijskog PINa</translation>
    </message>
    <message>
        <source>Identification PIN Unlock</source>
        <translation>Otključavanje identifikacijskog PINa</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Informacija</translation>
    </message>
    <message>
        <source>Initial PIN</source>
        <translation>Inicijalni PIN</translation>
    </message>
    <message>
        <source>Must contain at least %1 characters</source>
        <translation>Mora sadržavati najmanje %1 znakova</translation>
    </message>
    <message>
        <source>Must contain exact %1 characters</source>
        <translation>Mora sadržavati točno %1 znakova</translation>
    </message>
    <message>
        <source>Must contain maximum %1 characters</source>
        <translation>Mora sadržavati najviše %1 znakova</translation>
    </message>
    <message>
        <source>New PIN</source>
        <translation>Novi PIN</translation>
    </message>
    <message>
        <source>New PUK</source>
        <translation>Novi PUK</translation>
    </message>
    <message>
        <source>PIN unlock failed.</source>
        <translation>Otključavanje PINa nije uspjelo.</translation>
    </message>
    <message>
        <source>PUK</source>
        <translation>PUK</translation>
    </message>
    <message>
        <source>PUK Change</source>
        <translation>Promjena PUKa</translation>
    </message>
    <message>
        <source>PUK Confirmation</source>
        <translation>Potvrda PUKa</translation>
    </message>
    <message>
        <source>Please try the action again.
If the error persist please contact your System Administrator.</source>
        <translation>Molim pokušajte akciju ponovno.
U slučaju ponovne greške molim kontaktirajte svog sistemskog administratora.</translation>
    </message>
    <message>
        <source>Signature PIN Change</source>
        <translation>Promjena potpisnog PINa</translation>
    </message>
    <message>
        <source>Signature PIN Unlock</source>
        <translation>Otključavanje potpisnog PINa</translation>
    </message>
    <message>
        <source>The PIN has been changed successfully.</source>
        <translation>PIN je uspješno promijenjen.</translation>
    </message>
    <message>
        <source>The PIN has been unlocked successfully.</source>
        <translation>PIN je uspješno otključan.</translation>
    </message>
    <message>
        <source>The PUK has been changed successfully.</source>
        <translation>PUK je uspješno promijenjen.</translation>
    </message>
    <message>
        <source>The PUK value is not correct.
Remaining %1 tries.</source>
        <translation>Vrijednost PUKa nije ispravna.
Preostalo %1 pokušaja.</translation>
    </message>
    <message>
        <source>The card has been successfully unlocked.</source>
        <translation>Kartica je uspješno otključana.</translation>
    </message>
    <message>
        <source>The current PIN value is not correct.
Remaining %1 tries.</source>
        <translation>Trenutna vrijednost PINa nije ispravna.
Preostalo %1 pokušaja.</translation>
    </message>
    <message>
        <source>The current PUK value is not correct.
Remaining %1 tries.</source>
        <translation>Trenutna vrijednost PUKa nije ispravna.
Preostalo %1 pokušaja.</translation>
    </message>
    <message>
        <source>The initial PIN value is not correct.
Remaining %1 tries.</source>
        <translation>Vrijednost inicijalnog PINa nije ispravna.
Preostalo %1 pokušaja.</translation>
    </message>
    <message>
        <source>The initial PIN value is not correct.
You have reached maximum tries limit. The card will be locked.</source>
        <translation>Vrijednost inicijalnog PINa nije ispravna.
Dosegnut je najveći broj pokušaja. Kartica će biti zaključana.</translation>
    </message>
    <message>
        <source>User PIN</source>
        <translation>Korisnički PIN</translation>
    </message>
    <message>
        <source>User PIN Change</source>
        <translation>Promjena korisničkog PINa</translation>
    </message>
</context>
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Ne</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Da</translation>
    </message>
    <message>
        <source>Abort</source>
        <translation>Prekini</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Primijeni</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Odustani</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Zatvori</translation>
    </message>
    <message>
        <source>Close without Saving</source>
        <translation>Zatvori bez spremanja</translation>
    </message>
    <message>
        <source>Discard</source>
        <translation>Odbaci</translation>
    </message>
    <message>
        <source>Don't Save</source>
        <translation>Nemoj spremiti</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Pomoć</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Zanemari</translation>
    </message>
    <message>
        <source>N&amp;o to All</source>
        <translation>N&amp;e za sve</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Ne</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>U redu</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Otvori</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Poništi</translation>
    </message>
    <message>
        <source>Restore Defaults</source>
        <translation>Vrati zadano</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Pokušaj ponovno</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Spremi</translation>
    </message>
    <message>
        <source>Save All</source>
        <translation>Spremi sve</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Da</translation>
    </message>
    <message>
        <source>Yes to &amp;All</source>
        <translation>Da za &amp;sve</translation>
    </message>
</context>
<context>
    <name>QPinDialog</name>
    <!-- What an unlock or activation that failed part way left on the card. -->
    <message>
        <source>The PIN has already been changed to the new value and could not be changed back: use the new value in place of the initial PIN.</source>
        <translation>PIN je već promijenjen u novu vrijednost i nije ga bilo moguće vratiti: koristite novu vrijednost umjesto inicijalnog PINa.</translation>
    </message>
    <message>
        <source>The card status has already been changed to &quot;Not Activated&quot; and could not be changed back.</source>
        <translation>Status kartice je već promijenjen u &quot;Nije aktivirana&quot; i nije ga bilo moguće vratiti.</translation>
    </message>
</context>
</TS>
