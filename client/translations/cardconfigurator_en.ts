<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CardConfigurator</name>
    <!-- What a certificate import or removal that failed part way left on the card. -->
    <message>
        <source>The card status has already been changed to &quot;Not Activated&quot; and could not be changed back.</source>
        <translation>The card status has already been changed to &quot;Not Activated&quot; and could not be changed back.</translation>
    </message>
    <message>
        <source>The private key of this certificate slot has already been replaced by the key from the file, and the slot's previous certificate, which no longer matches it, could not be removed.</source>
        <translation>The private key of this certificate slot has already been replaced by the key from the file, and the slot's previous certificate, which no longer matches it, could not be removed.</translation>
    </message>
    <message>
        <source>The private key of this certificate slot has already been replaced by the key from the file, so the slot's previous certificate was removed from the card.</source>
        <translation>The private key of this certificate slot has already been replaced by the key from the file, so the slot's previous certificate was removed from the card.</translation>
    </message>
    <message>
        <source>Only a card that is not configured or not personalized can be personalized.</source>
        <translation>Only a card that is not configured or not personalized can be personalized.</translation>
    </message>
    <message>
        <source>The card is configured but not yet personalized. Personalize it again: the new run completes the personalization.</source>
        <translation>The card is configured but not yet personalized. Personalize it again: the new run completes the personalization.</translation>
    </message>
    <message>
        <source>The card was not changed: %1 Correct this and personalize the card again.</source>
        <translation>The card was not changed: %1 Correct this and personalize the card again.</translation>
    </message>
    <message>
        <source>The card is partly configured and cannot be used yet. Personalize it again with the same job data: the new run replaces what this one wrote and completes the card.</source>
        <translation>The card is partly configured and cannot be used yet. Personalize it again with the same job data: the new run replaces what this one wrote and completes the card.</translation>
    </message>
    <message>
        <source>The card holds data of an earlier personalization that stopped part way, and it does not allow them to be replaced: personalizing it again cannot complete it. The card has to be initialised anew or replaced.</source>
        <translation>The card holds data of an earlier personalization that stopped part way, and it does not allow them to be replaced: personalizing it again cannot complete it. The card has to be initialised anew or replaced.</translation>
    </message>
    <message>
        <source>The card could not be read after the failure, so it is not known whether it has been personalized. Remove the card and insert it again: the window then shows its status and the actions it allows.</source>
        <translation>The card could not be read after the failure, so it is not known whether it has been personalized. Remove the card and insert it again: the window then shows its status and the actions it allows.</translation>
    </message>
    <message>
        <source>The applet folder has no readable file %1.</source>
        <translation>The applet folder has no readable file %1.</translation>
    </message>
    <message>
        <source>The file %1 of the applet folder is not a CAP file that can be loaded.</source>
        <translation>The file %1 of the applet folder is not a CAP file that can be loaded.</translation>
    </message>
    <message>
        <source>Choose the folder that holds the four CAP files of the applet and initialize the card again.</source>
        <translation>Choose the folder that holds the four CAP files of the applet and initialize the card again.</translation>
    </message>
</context>
</TS>
