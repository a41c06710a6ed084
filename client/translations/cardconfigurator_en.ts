<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CardConfigurator</name>
    <message>
        <source>Only a card that is not configured or not personalized can be personalized.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
