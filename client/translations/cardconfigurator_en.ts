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
</context>
</TS>
