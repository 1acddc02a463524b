-- Sample data for `orlinde init --sample`: enough to try every method of Orlinde.QC_ArtQc.
--
--   1001, 1002  documents with items (1002 shows that item 10 sorts before 9)
--   1003, 1004  articles without a document: AddNew them
--   1005        an article without a planning row: an invalid article to every method
--   1006        a document whose category is missing from QC_Cate: BillList leaves it out
--   1007        a document without items: SetImage has no row to hold a picture

INSERT INTO QC_Cate (ID, Name) VALUES
  ('01', '外观检验'),
  ('02', '尺寸检验'),
  ('03', '功能检验'),
  ('04', '包装检验'),
  ('05', '材质检验');

-- GetAQLRst lists the distinct values in order.
INSERT INTO QC_Sample (ID, AQL) VALUES
  (1, '0.65'), (2, '1.0'), (3, '1.5'), (4, '2.5'), (5, '4.0'), (6, '6.5'), (7, '2.5');

INSERT INTO FD_Article (ID, ArtCode, Name) VALUES
  (1001, 'A-1001', '不锈钢六角螺栓 M8×30'),
  (1002, 'A-1002', '铝合金外壳'),
  (1003, 'A-1003', '电源适配器 12V 2A'),
  (1004, 'A-1004', '瓦楞纸包装箱'),
  (1005, 'A-1005', '橡胶密封圈 Φ20'),
  (1006, 'B-2001', '控制电路板'),
  (1007, 'B-2002', 'LED 指示灯');

INSERT INTO FD_ArtPlan (ID, Type, QcCateID) VALUES
  (1001, '采购件', '01'),
  (1002, '自制件', '02'),
  (1003, '采购件', NULL),
  (1004, '采购件', NULL),
  (1006, '自制件', '09'),
  (1007, '外协件', '03');

INSERT INTO QC_ArtQcDetail (ArtID, SortID, SortName, Standard, QcABC, Importance, Memo) VALUES
  (1001, '1', '外观', '表面无划痕、无锈蚀、无毛刺', 'A', 'A', '目视检查'),
  (1001, '2', '螺纹', '螺纹通规通过，止规不通过', 'B', 'A', ''),
  (1001, '3', '长度', '30±0.2 mm', 'B', 'B', '游标卡尺'),
  (1002, '1', '尺寸', '长宽高公差 ±0.1 mm', 'A', 'A', ''),
  (1002, '2', '表面处理', '阳极氧化均匀，无色差', 'B', 'B', ''),
  (1002, '9', '标识', '丝印清晰、位置正确', 'C', 'C', ''),
  (1002, '10', '包装', '每件独立气泡袋包装', 'C', '', 'O''Brien''s packing rule'),
  (1006, '1', '通电测试', '12V 输入，指示灯亮', 'A', 'A', '');
