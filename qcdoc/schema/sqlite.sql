-- ERP tables the QC document works on, for the embedded (SQLite) backend.
--
-- Identifiers resolve without regard to case here (Qc_Cate is QC_Cate), as the component's
-- statements need. Text comparisons and ordering use the binary collation, so item numbers
-- sort as text ('10' before '9') and category IDs match exactly.
--
-- Declared types are the ones the ADO layer maps to field types: INTEGER, NVARCHAR(n),
-- NTEXT, VARCHAR(n), DATETIME, BLOB. SQLite does not enforce the widths; the writing
-- methods enforce the item limits themselves, and a server backend's file enforces them too.
-- No foreign keys: the ERP maintains articles, plans and categories, and the component
-- must cope with a category that names no QC_Cate row.

-- Article master.
CREATE TABLE FD_Article (
  ID      INTEGER NOT NULL PRIMARY KEY,
  ArtCode NVARCHAR(40),
  Name    NVARCHAR(100)
);

-- Planning row of an article; ID equals FD_Article.ID. A Null QcCateID means the article
-- has no QC document.
CREATE TABLE FD_ArtPlan (
  ID       INTEGER NOT NULL PRIMARY KEY,
  Type     NVARCHAR(20),
  QcCateID NVARCHAR(20)
);

-- QC categories. ID is text, so that it compares with FD_ArtPlan.QcCateID.
CREATE TABLE QC_Cate (
  ID   NVARCHAR(20) NOT NULL PRIMARY KEY,
  Name NVARCHAR(50)
);

-- Sampling data of the QC module; only the AQL levels are read.
CREATE TABLE QC_Sample (
  ID  INTEGER NOT NULL PRIMARY KEY,
  AQL NVARCHAR(10)
);

-- Inspection items, one row per item. The picture of a document lives on the article's
-- first row as a query without an order returns it. ID is the row identity: it only grows
-- and never changes, and both picture methods reach an article's rows through the ArtID
-- index, which keeps them in ID order, so they resolve the same row whatever else changes.
-- (ArtID, SortID) is deliberately not unique: a unique index there could be chosen for the
-- picture lookups and would return the rows in SortID order instead; the writing methods
-- do not require distinct item numbers either.
CREATE TABLE QC_ArtQcDetail (
  ID         INTEGER NOT NULL PRIMARY KEY,
  ArtID      INTEGER NOT NULL,
  SortID     NVARCHAR(4),
  SortName   NVARCHAR(20),
  Standard   NVARCHAR(255),
  QcABC      NVARCHAR(1),
  Importance NVARCHAR(1),
  Memo       NVARCHAR(255),
  Picture    BLOB DEFAULT NULL
);
CREATE INDEX IX_QC_ArtQcDetail_ArtID ON QC_ArtQcDetail (ArtID);

-- The ERP's usage log. Date receives the text 'yyyy-mm-dd hh:nn:ss'.
CREATE TABLE SM_UseLog (
  ID        INTEGER NOT NULL PRIMARY KEY,
  UserName  NVARCHAR(50),
  Date      DATETIME,
  Component NVARCHAR(50),
  LogDesc   NVARCHAR(255)
);

-- Users of the session component: their language code ('T' selects traditional texts).
CREATE TABLE SM_User (
  ID       INTEGER NOT NULL PRIMARY KEY,
  UserName NVARCHAR(50) NOT NULL UNIQUE,
  Lang     NVARCHAR(10)
);

-- Rights granted to users, one row per granted right code (for example QC1301).
CREATE TABLE SM_UserRight (
  UserName  NVARCHAR(50) NOT NULL,
  RightCode NVARCHAR(20) NOT NULL,
  PRIMARY KEY (UserName, RightCode)
);
